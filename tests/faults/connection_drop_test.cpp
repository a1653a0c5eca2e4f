// The connection dropped under the runner at each stage of a job: the session ends with
// the stream's error, which aborts the job (no result, no error line reach the server),
// its folder and step processes go, and the next session runs a job to its end.
#include <thread>

#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

// The order must match the names in case_name(), which uses the value as an index.
enum class Stage { Steps, Snapshot, Chunks, Restore, Upload };

struct DropCase {
  Stage stage;
  CutProxy::Cut how;
};

// Builds the test's name, which GoogleTest wants unique and made of letters and digits: Chunks
// with Cut::Reset gives "ChunksReset".
std::string case_name(const DropCase& c) {
  const char* stages[] = {"Steps", "Snapshot", "Chunks", "Restore", "Upload"};
  return std::string(stages[int(c.stage)]) + (c.how == CutProxy::Cut::Close ? "Closed" : "Reset");
}
std::string name_of(const ::testing::TestParamInfo<DropCase>& info) {
  return case_name(info.param);
}
void PrintTo(const DropCase& c, std::ostream* out) { *out << case_name(c); }

class ConnectionDrop : public FaultTest, public ::testing::WithParamInterface<DropCase> {};

// Each case has a server handler call cut() when the first job reaches its stage, then lets the
// runner reconnect through the same proxy, where the second session holds the second job.
TEST_P(ConnectionDrop, AbortsTheJobAndTheNextSessionRunsOne) {
  const auto [stage, how] = GetParam();
  // At least one connection must have been there to drop, or the case would test nothing.
  auto cut = [this, how = how] { EXPECT_GE(proxy.cut(how), 1u); };
  json first = recording_job();
  switch (stage) {
    case Stage::Steps:
      // The added lines mark that the step is running and then hold it for 60 seconds, so the cut
      // falls inside the step and not after it.
      first["steps"][0]["run"] = first["steps"][0]["run"].get<std::string>() + "touch '" +
                                 (marks / "ready").string() + "'\nsleep 60\n";
      // The hook runs once the first session's dispatch is written, and waits for the mark before
      // it cuts.
      plan->after_hello(0, [&, cut](ServerCall&) {
        wait_until([&] { return fs::exists(marks / "ready"); }, "the step to run");
        cut();
      });
      break;
    case Stage::Snapshot:
      // Only the first call is cut; the second job's call goes to the normal handler. The same
      // holds for the stages below.
      server.on("Snapshot", first_call(
                                [&, cut](ServerCall& call) {
                                  call.read_all();
                                  call.write(repository->sources[0]);
                                  cut();
                                  return grpc::Status::OK;
                                },
                                normal("Snapshot")));
      break;
    case Stage::Chunks:
      server.on("Chunks", first_call(
                              [&, cut](ServerCall& call) {
                                // Answers one id and does not read the requests to their end, so
                                // the cut comes while the exchange is still open.
                                auto request = call.read<pb::ChunksRequest>();
                                call.write(repository->blocks.at(request->ids(0)));
                                cut();
                                return grpc::Status::OK;
                              },
                              normal("Chunks")));
      break;
    case Stage::Restore:
      server.on("Restore", first_call(
                               [cut](ServerCall& call) {
                                 call.read_all();
                                 call.write(restored_pieces()[0]);  // a file left open
                                 cut();
                                 return grpc::Status::OK;
                               },
                               normal("Restore")));
      break;
    case Stage::Upload:
      server.on("Upload", first_call(
                              [cut](ServerCall& call) {
                                // Takes one message and cuts before any Ack is sent, so the runner
                                // cannot take the upload as done.
                                call.read_raw();
                                cut();
                                return grpc::Status::OK;
                              },
                              normal("Upload")));
      break;
  }
  // The jobs are tied to sessions 0 and 1, so the second goes out only after the runner has
  // connected again.
  plan->dispatch_in(0, make_dispatch("first", first));
  plan->dispatch_in(1, make_dispatch("second", recording_job()));
  start_runner_through_proxy();
  ASSERT_FALSE(HasFatalFailure());

  expect_passes("second");
  wait_for_clean_home();
  EXPECT_EQ(server.calls("Session"), 2u) << "the second session goes on";
  expect_no_word_from({"first"});
  EXPECT_GT(expect_store_sound(), 0u);
  // The runner is killed here to collect its console output, so this comes after the checks that
  // need it running.
  ProcessResult console = stop_runner();
  EXPECT_NE(console.err.find("Session ended: "), std::string::npos) << console.err;
  // The first and the last match are the same place, so the message stands there exactly once.
  EXPECT_EQ(console.err.find("Session ended: "), console.err.rfind("Session ended: "))
      << console.err;
}

INSTANTIATE_TEST_SUITE_P(EveryStage, ConnectionDrop,
                         ::testing::Values(DropCase{Stage::Steps, CutProxy::Cut::Close},
                                           DropCase{Stage::Steps, CutProxy::Cut::Reset},
                                           DropCase{Stage::Snapshot, CutProxy::Cut::Close},
                                           DropCase{Stage::Snapshot, CutProxy::Cut::Reset},
                                           DropCase{Stage::Chunks, CutProxy::Cut::Close},
                                           DropCase{Stage::Chunks, CutProxy::Cut::Reset},
                                           DropCase{Stage::Restore, CutProxy::Cut::Close},
                                           DropCase{Stage::Restore, CutProxy::Cut::Reset},
                                           DropCase{Stage::Upload, CutProxy::Cut::Close},
                                           DropCase{Stage::Upload, CutProxy::Cut::Reset}),
                         name_of);

}  // namespace
}  // namespace qz::test
