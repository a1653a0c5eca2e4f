// The runner's codec against the classes generated from actions.proto, both directions.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/actions.pb.h"
#include "proto/codec.hpp"

namespace qz::proto {
namespace {

namespace pb = qz::actions::v1;

// Encodes with the runner's codec and parses with the generated class. The caller names `Pb`,
// while `M` is deduced from the argument. A failed parse is recorded without ending the test, so
// the comparisons that follow still run on whatever was read.
template <typename Pb, typename M>
Pb parsed(const M& message) {
  Pb out;
  EXPECT_TRUE(out.ParseFromString(encode(message)));
  return out;
}

// Gives the fields values that differ from their defaults, so a field that the encoder leaves out
// or writes under another number shows up as a mismatch.
TEST(Interop, RunnerReportReadsBackInTheGeneratedClass) {
  RunnerReport r;
  r.token = "tök";
  r.capabilities = R"({"labels":["a"]})";
  r.lease = "lease-1";
  // The explicit length of 9 keeps the bytes after the embedded NUL; built from the literal alone,
  // the string would end after the newline.
  r.log = std::string("line\n\0end", 9);
  r.outcome = "failed";
  // The largest values of both widths reveal truncation or sign extension on the way through the
  // codec.
  r.cpu_usage = std::numeric_limits<uint32_t>::max();
  r.memory_used_mb = std::numeric_limits<uint64_t>::max();
  r.gpu_usage = 3;
  // An empty element in the middle must survive: if the encoder skipped it as it may skip an empty
  // single field, the list would come back as two elements.
  r.cached_repos = {"a", "", "b"};
  r.bytes_received = 1ull << 40;
  r.bytes_reused = 17;
  r.running_leases = {"x", "y"};
  r.heartbeat = true;
  r.tests_total = 10;
  r.tests_failed = 2;
  r.tests_skipped = 1;
  r.failed_tests = {"", "suite.case"};
  // The entries cover an empty key and a zero value, which are defaults inside a map entry but
  // must still yield an entry, besides a negative, a very large and a non-finite number.
  r.metric_values = {{"", 1.5}, {"zero", 0.0}, {"neg", -0.0}, {"big", 1e300}, {"nan", NAN}};
  auto p = parsed<pb::RunnerReport>(r);
  EXPECT_EQ(p.token(), r.token);
  EXPECT_EQ(p.capabilities(), r.capabilities);
  EXPECT_EQ(p.lease(), r.lease);
  EXPECT_EQ(p.log(), r.log);
  EXPECT_EQ(p.outcome(), r.outcome);
  EXPECT_EQ(p.cpu_usage(), r.cpu_usage);
  EXPECT_EQ(p.memory_used_mb(), r.memory_used_mb);
  EXPECT_EQ(p.gpu_usage(), r.gpu_usage);
  EXPECT_EQ(std::vector<std::string>(p.cached_repos().begin(), p.cached_repos().end()),
            r.cached_repos);
  EXPECT_EQ(p.bytes_received(), r.bytes_received);
  EXPECT_EQ(p.bytes_reused(), r.bytes_reused);
  EXPECT_EQ(std::vector<std::string>(p.running_leases().begin(), p.running_leases().end()),
            r.running_leases);
  EXPECT_TRUE(p.heartbeat());
  EXPECT_EQ(p.tests_total(), 10u);
  EXPECT_EQ(p.tests_failed(), 2u);
  EXPECT_EQ(p.tests_skipped(), 1u);
  EXPECT_EQ(std::vector<std::string>(p.failed_tests().begin(), p.failed_tests().end()),
            r.failed_tests);
  // Asserted before the lookups below, since `at` needs its key to be present.
  ASSERT_EQ(p.metric_values().size(), 5u);
  EXPECT_EQ(p.metric_values().at(""), 1.5);
  EXPECT_EQ(p.metric_values().at("zero"), 0.0);
  // Negative zero compares equal to 0.0, so this checks that the entry arrived with a zero value,
  // whichever sign it has.
  EXPECT_EQ(p.metric_values().at("neg"), 0.0);
  EXPECT_EQ(p.metric_values().at("big"), 1e300);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(p.metric_values().at("nan")));
}

TEST(Interop, RequestsReadBackInTheGeneratedClasses) {
  auto reg = parsed<pb::RegisterRequest>(RegisterRequest{"tok", "runner-1"});
  EXPECT_EQ(reg.token(), "tok");
  EXPECT_EQ(reg.name(), "runner-1");
  auto control = parsed<pb::ControlRequest>(ControlRequest{"tok", "unregister"});
  EXPECT_EQ(control.action(), "unregister");
  EXPECT_EQ(parsed<pb::SnapshotRequest>(SnapshotRequest{"L"}).lease(), "L");
  EXPECT_EQ(parsed<pb::RestoreRequest>(RestoreRequest{"L"}).lease(), "L");
  auto chunks = parsed<pb::ChunksRequest>(ChunksRequest{"L", {std::string(64, 'a'), ""}});
  // Stops the test before `ids(1)` could be read out of range if the empty id had been dropped.
  ASSERT_EQ(chunks.ids_size(), 2);
  EXPECT_EQ(chunks.ids(0), std::string(64, 'a'));
  EXPECT_EQ(chunks.ids(1), "");
  // The runner writes exactly what the generated class writes for the same values.
  pb::ChunksRequest same;
  // Parsing alone would accept fields in another order or defaults written out; comparing the
  // serialized bytes also pins those choices.
  same.set_lease("L");
  same.add_ids(std::string(64, 'a'));
  same.add_ids("");
  EXPECT_EQ(same.SerializeAsString(), encode(ChunksRequest{"L", {std::string(64, 'a'), ""}}));
}

// Output is the message here that the runner both encodes and decodes, so it makes the whole
// round: encode, generated parse, generated serialize, decode.
TEST(Interop, OutputBothWays) {
  // The data holds a NUL and a byte above 0x7f, so it is neither cut short nor required to be
  // valid UTF-8.
  Output out{"L", "dir/file.bin", std::string("\0\x01\xff", 3), true, false, true};
  auto p = parsed<pb::Output>(out);
  EXPECT_EQ(p.SerializeAsString(), encode(out));
  auto back = decode_output(p.SerializeAsString());
  EXPECT_EQ(back.lease, out.lease);
  EXPECT_EQ(back.path, out.path);
  EXPECT_EQ(back.data, out.data);
  EXPECT_EQ(back.cache, out.cache);
  EXPECT_EQ(back.eof, out.eof);
  EXPECT_EQ(back.executable, out.executable);
}

// Here the generated classes write and the runner's decoders read, the reverse of the request
// tests.
TEST(Interop, ResponsesFromTheGeneratedClasses) {
  pb::Dispatch d;
  d.set_lease("L");
  d.set_repo("repo");
  d.set_revision("abc123");
  d.set_branch("main");
  d.set_job_json(R"({"steps":[]})");
  (*d.mutable_secrets())["TOKEN"] = "s3cret";
  (*d.mutable_secrets())[""] = "";
  (*d.mutable_secrets())["ü"] = "ß";
  d.set_cancel(true);
  d.set_cache_key("ck");
  d.set_job("build");
  d.set_run(std::numeric_limits<uint64_t>::max());
  auto dispatch = decode_dispatch(d.SerializeAsString());
  EXPECT_EQ(dispatch.lease, "L");
  EXPECT_EQ(dispatch.repo, "repo");
  EXPECT_EQ(dispatch.revision, "abc123");
  EXPECT_EQ(dispatch.branch, "main");
  EXPECT_EQ(dispatch.job_json, R"({"steps":[]})");
  // Compared as an unordered map because the order of map entries on the wire carries no meaning.
  // The pair of empty strings must still come through as an entry.
  EXPECT_EQ(dispatch.secrets, (std::unordered_map<std::string, std::string>{
                                  {"TOKEN", "s3cret"}, {"", ""}, {"ü", "ß"}}));
  EXPECT_TRUE(dispatch.cancel);
  EXPECT_EQ(dispatch.cache_key, "ck");
  EXPECT_EQ(dispatch.job, "build");
  EXPECT_EQ(dispatch.run, std::numeric_limits<uint64_t>::max());

  pb::Source s;
  s.set_path("a/b.txt");
  // The length of 3 is needed because the first byte is NUL; without it the manifest would be
  // empty.
  s.set_manifest(std::string("\x00\x10\xff", 3));
  s.set_executable(true);
  auto source = decode_source(s.SerializeAsString());
  EXPECT_EQ(source.path, "a/b.txt");
  EXPECT_EQ(source.manifest, s.manifest());
  EXPECT_TRUE(source.executable);

  pb::Block b;
  b.set_id(std::string(64, 'f'));
  b.set_compression(std::numeric_limits<uint32_t>::max());
  b.set_size(1048576);
  b.set_data(std::string(1000, '\x7f'));
  auto block = decode_block(b.SerializeAsString());
  EXPECT_EQ(block.id, b.id());
  EXPECT_EQ(block.compression, b.compression());
  EXPECT_EQ(block.size, 1048576u);
  EXPECT_EQ(block.data, b.data());

  pb::Credential c;
  c.set_token("issued");
  EXPECT_EQ(decode_credential(c.SerializeAsString()).token, "issued");
  // An Ack with nothing set serializes to zero bytes, which the decoder must accept as a complete
  // message.
  EXPECT_NO_THROW(decode_ack(pb::Ack().SerializeAsString()));
}

}  // namespace
}  // namespace qz::proto
