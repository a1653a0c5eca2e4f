/*
 * Checks the encoders against exact bytes, written as hex. Each test fills a message, encodes it
 * and compares the output, mostly through a helper that also holds encoded_size to the real
 * length. Together the cases pin the rules of the format: fields go out in field number order,
 * single fields with a zero, false or empty value are left out, and repeated elements are written
 * even when empty.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "tests/proto/hex.hpp"

namespace qz::proto {
namespace {

using test::hex;
using test::to_hex;

// Every message encoded through here also has its predicted size checked, so a change to an
// encoder must be matched in encoded_size.
template <typename M>
std::string encoded(const M& message) {
  std::string bytes = encode(message);
  EXPECT_EQ(encoded_size(message), bytes.size());
  return to_hex(bytes);
}

TEST(EncodeRunnerReport, HelloCarriesTokenCapabilitiesAndRepos) {
  RunnerReport hello;
  hello.token = "t";
  hello.capabilities = "{}";
  // The empty second repo must still appear, as 4a 00, or the receiver would count one repo fewer.
  hello.cached_repos = {"a", ""};
  EXPECT_EQ(encoded(hello), "0a 01 74 12 02 7b 7d 4a 01 61 4a 00");
}

TEST(EncodeRunnerReport, IdleHeartbeatCarriesOnlyMemoryAndFlag) {
  RunnerReport beat;
  beat.heartbeat = true;
  beat.memory_used_mb = 5;
  EXPECT_EQ(encoded(beat), "38 05 68 01");
  // With no memory in use the field disappears and the heartbeat flag alone remains, so the
  // message is still not empty.
  beat.memory_used_mb = 0;
  EXPECT_EQ(encoded(beat), "68 01");
}

TEST(EncodeRunnerReport, BusyHeartbeat) {
  RunnerReport beat;
  beat.cpu_usage = 7;
  beat.memory_used_mb = 300;
  beat.gpu_usage = 1;
  beat.cached_repos = {"r"};
  beat.running_leases = {"L", "M"};
  beat.heartbeat = true;
  EXPECT_EQ(encoded(beat), "30 07 38 ac 02 40 01 4a 01 72 62 01 4c 62 01 4d 68 01");
}

TEST(EncodeRunnerReport, LogChunk) {
  RunnerReport log;
  log.lease = "L";
  log.log = "x\n";
  EXPECT_EQ(encoded(log), "1a 01 4c 22 02 78 0a");
}

TEST(EncodeRunnerReport, PlainJobResultCarriesLeaseOutcomeAndReuse) {
  RunnerReport result;
  result.lease = "L";
  result.outcome = "passed";
  result.bytes_reused = 9;
  EXPECT_EQ(encoded(result), "1a 01 4c 2a 06 70 61 73 73 65 64 58 09");
}

// Field 15 is the last whose key fits in one byte (78). Field 16 as a varint is 128, written 80
// 01; the failed tests, field 17, use 8a 01 and the metrics, field 18, use 92 01.
TEST(EncodeRunnerReport, FullJobResultUsesTwoByteKeysFrom16) {
  RunnerReport result;
  result.lease = "L";
  result.outcome = "failed";
  result.bytes_received = 1;
  result.bytes_reused = 2;
  result.tests_total = 3;
  result.tests_failed = 1;
  result.tests_skipped = 2;
  result.failed_tests = {"t", ""};
  result.metric_values = {{"m", 0.0}};
  EXPECT_EQ(encoded(result),
            "1a 01 4c 2a 06 66 61 69 6c 65 64 50 01 58 02 70 03 78 01 80 01 02 "
            "8a 01 01 74 8a 01 00 92 01 03 0a 01 6d");
}

TEST(EncodeRunnerReport, MetricEntries) {
  struct Case {
    std::string name;
    double value;
    std::string bytes;
  };
  // A value of -0.0 is left out just like 0.0, so the sign of zero is lost, while NaN is kept.
  // Values are 8 little-endian bytes: 1.5 ends in f8 3f. The length 0c is 12: three bytes for the
  // name and nine for the key and value.
  const Case cases[] = {
      {"m", 0.0, "92 01 03 0a 01 6d"},
      {"m", -0.0, "92 01 03 0a 01 6d"},
      {"", 1.5, "92 01 09 11 00 00 00 00 00 00 f8 3f"},
      {"", 0.0, "92 01 00"},
      {"", -0.0, "92 01 00"},
      {"k", std::numeric_limits<double>::quiet_NaN(),
       "92 01 0c 0a 01 6b 11 00 00 00 00 00 00 f8 7f"},
      {"k", -2.0, "92 01 0c 0a 01 6b 11 00 00 00 00 00 00 00 c0"},
  };
  for (const auto& c : cases) {
    RunnerReport report;
    report.metric_values = {{c.name, c.value}};
    EXPECT_EQ(encoded(report), c.bytes) << "metric '" << c.name << "' = " << c.value;
  }
}

TEST(EncodeRunnerReport, ManyMetricsEachBecomeOneEntry) {
  RunnerReport report;
  for (int i = 0; i < 50; ++i) report.metric_values["metric" + std::to_string(i)] = i;
  // 49 entries of "0a 07|08 <name> 11 <8 bytes>" plus metric0 holding only its key.
  size_t expected = 0;
  // For metric10 the body is 2 + 8 + 9 = 19 bytes, plus a two-byte key and one length byte, so 22.
  // One length byte is enough because no body reaches 128 bytes.
  for (int i = 0; i < 50; ++i) {
    size_t name = 6 + (i < 10 ? 1 : 2);
    size_t body = 2 + name + (i == 0 ? 0 : 9);
    expected += 2 + 1 + body;
  }
  EXPECT_EQ(encode(report).size(), expected);
  EXPECT_EQ(encoded_size(report), expected);
}

TEST(EncodeRunnerReport, IntegersAreUnsignedVarints) {
  RunnerReport report;
  // The 32-bit maximum takes five bytes: four of ff carry 28 bits and 0f the last four.
  report.cpu_usage = std::numeric_limits<uint32_t>::max();
  report.memory_used_mb = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(encoded(report), "30 ff ff ff ff 0f 38 ff ff ff ff ff ff ff ff ff 01");
}

TEST(EncodeRunnerReport, DefaultMessageIsEmpty) { EXPECT_EQ(encoded(RunnerReport{}), ""); }

TEST(EncodeRequests, EveryRequestType) {
  EXPECT_EQ(encoded(RegisterRequest{"", "n"}), "12 01 6e");
  EXPECT_EQ(encoded(RegisterRequest{"t", "n"}), "0a 01 74 12 01 6e");
  EXPECT_EQ(encoded(ControlRequest{"t", "pause"}), "0a 01 74 12 05 70 61 75 73 65");
  // Snapshot and restore requests for the same lease give identical bytes, so the bytes alone do
  // not tell the request type.
  EXPECT_EQ(encoded(SnapshotRequest{"L"}), "0a 01 4c");
  EXPECT_EQ(encoded(RestoreRequest{"L"}), "0a 01 4c");
  EXPECT_EQ(encoded(ChunksRequest{"L", {"", "ab"}}), "0a 01 4c 12 00 12 02 61 62");
  EXPECT_EQ(encoded(ChunksRequest{}), "");
}

TEST(EncodeOutput, FlagsAndBinaryData) {
  Output out{"L", "p", std::string("\0", 1), true, true, true};
  EXPECT_EQ(encoded(out), "0a 01 4c 12 01 70 1a 01 00 20 01 28 01 30 01");
  // Of the three flags only the second is set, and only its field, 28 01, is written.
  Output last{"L", "", "", false, true, false};
  EXPECT_EQ(encoded(last), "0a 01 4c 28 01");
}

TEST(EncodeOutput, LongLengthsTakeSeveralVarintBytes) {
  Output out;
  out.data.assign(1 << 20, 'x');
  std::string bytes = encode(out);
  // The key takes one byte and the length three: 2^20 is 64 times 2^14, so two empty groups of 7
  // bits come first, then 40.
  ASSERT_EQ(bytes.size(), 1 + 3 + (1u << 20));
  EXPECT_EQ(to_hex(bytes.substr(0, 4)), "1a 80 80 40");
}

}  // namespace
}  // namespace qz::proto
