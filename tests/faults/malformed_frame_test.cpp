// A response frame that does not decode, on each stream the runner reads. On a job's
// stream the job fails with the decode error and the session goes on with the next job;
// on Session the session ends with it, aborting its job, and the next session works.
#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

struct MalformedCase {
  const char* method;
  // Sent unchanged with write_raw.
  std::string frame;
  const char* error;  // the decoder's text
};

// Two spellings matter here. The Chunks frame is split into two literals because a hex escape
// takes in every hex digit after it, so the letters would otherwise join the escape. The Upload
// frame is built with a length because a plain literal would end at its zero byte and give an
// empty frame.
const MalformedCase kCases[] = {
    {"Session", "\x0a\x01\xff",
     "failed to decode Protobuf message: Dispatch.lease: invalid string value: data is not "
     "UTF-8 encoded"},
    {"Snapshot", "\x0a\x01\xff",
     "failed to decode Protobuf message: Source.path: invalid string value: data is not UTF-8 "
     "encoded"},
    {"Chunks",
     "\x22\x05"
     "ab",
     "failed to decode Protobuf message: Block.data: buffer underflow"},
    {"Restore", "\x12\x01\xff",
     "failed to decode Protobuf message: Output.path: invalid string value: data is not UTF-8 "
     "encoded"},
    {"Upload", std::string("\x00", 1), "failed to decode Protobuf message: invalid tag value: 0"},
};

// GoogleTest finds this by argument-dependent lookup and prints the method for a case instead of
// the struct's raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.method; }

class MalformedFrame : public FaultTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFrame, FailsWhatReadsTheStreamAndNothingElse) {
  const MalformedCase& c = GetParam();
  const std::string method = c.method;
  // One good frame first where the stream carries several, then the bad one.
  Handler bad;
  if (method == "Snapshot")
    bad = [&](ServerCall& call) {
      call.read_all();
      call.write(repository->sources[0]);
      call.write_raw(c.frame);
      return grpc::Status::OK;
    };
  if (method == "Chunks")
    bad = [&](ServerCall& call) {
      auto request = call.read<pb::ChunksRequest>();
      // Answers the first requested id with its real block, so the decode error comes after good
      // data.
      call.write(repository->blocks.at(request->ids(0)));
      call.write_raw(c.frame);
      call.read_all();
      return grpc::Status::OK;
    };
  if (method == "Restore")
    bad = [&](ServerCall& call) {
      call.read_all();
      call.write(restored_pieces()[0]);
      call.write_raw(c.frame);
      return grpc::Status::OK;
    };
  if (method == "Upload")
    bad = [&](ServerCall& call) {
      call.read_all();
      call.write_raw(c.frame);
      return grpc::Status::OK;
    };
  // Only the first call gets the bad frame, so the second job meets the normal handler and can
  // pass. For Session `bad` is still empty and no handler is replaced; the plan's hook sends that
  // frame.
  if (bad) server.on(method, first_call(bad, normal(method)));

  json waiting = recording_job();
  // The step sets the ready mark and then sleeps, so its job is still running when the bad frame
  // arrives.
  waiting["steps"][0]["run"] = waiting["steps"][0]["run"].get<std::string>() + "touch '" +
                               (marks / "ready").string() + "'\nsleep 60\n";
  if (method == "Session") {
    plan->dispatch_in(0, make_dispatch("first", waiting));
    plan->after_hello(0, [&](ServerCall& call) {
      wait_until([&] { return fs::exists(marks / "ready"); }, "the step to run");
      call.write_raw(c.frame);
    });
    // Session 0 ends with the bad frame, so the second job is planned for session 1.
    plan->dispatch_in(1, make_dispatch("second", recording_job()));
  } else {
    plan->dispatch_in(0, make_dispatch("first", recording_job()));
    plan->after_result("first", make_dispatch("second", recording_job()));
  }
  start_runner_at(server.port());
  // A fatal assertion inside start_runner_at only returns from that function, so the test has to
  // stop itself here.
  ASSERT_FALSE(HasFatalFailure());

  if (method == "Session") {
    expect_passes("second");
    expect_no_word_from({"first"});
    EXPECT_EQ(server.calls("Session"), 2u);
  } else {
    auto result = wait_for_result("first");
    EXPECT_EQ(result.outcome(), "failed");
    std::string log = log_of("first");
    std::string line = "✗ code: 'Internal error', message: \"" + std::string(c.error);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Equal first and last positions mean the log holds a single such mark; if both were npos, the
    // check above has already failed.
    EXPECT_EQ(log.find("✗"), log.rfind("✗")) << log;
    if (method != "Upload") EXPECT_EQ(server.calls("Upload"), 0u);
    expect_passes("second");
    EXPECT_EQ(server.calls("Session"), 1u) << "the session is not affected";
  }
  wait_for_clean_home();
  expect_store_sound();
  if (method == "Session") {
    ProcessResult console = stop_runner();
    EXPECT_NE(console.err.find("Session ended: code: 'Internal error', message: \"" +
                               std::string(c.error) + "\"\n"),
              std::string::npos)
        << console.err;
  }
}

INSTANTIATE_TEST_SUITE_P(EachStream, MalformedFrame, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.method); });

}  // namespace
}  // namespace qz::test
