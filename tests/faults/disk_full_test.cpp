// The home folder's disk fills up while a job stores chunks, rebuilds its files or
// restores outputs: the job fails with the file system's error, its folder goes, every
// chunk that made it into the store reads back, and a later job runs once there is room.
// The home is a small tmpfs; mounting needs root, without which the cases are skipped.
#include <sys/mount.h>

#include <cstring>
#include <random>

#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

enum class Fills { Store, Rebuild, Restore };

struct DiskCase {
  Fills fills;
  size_t big_bytes;  // of the repository, or of the restored file
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

std::string case_name(const DiskCase& c) {
  switch (c.fills) {
    case Fills::Store:
      return "Store";
    case Fills::Rebuild:
      return "Rebuild";
    case Fills::Restore:
      return "Restore";
  }
  return "";
}

std::string name_of(const ::testing::TestParamInfo<DiskCase>& info) {
  return case_name(info.param);
}
void PrintTo(const DiskCase& c, std::ostream* out) { *out << case_name(c); }

class DiskFull : public FaultTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "a tmpfs cannot be mounted on the home folder here (" << std::strerror(errno)
                   << "); the disk-full cases need root";
    mounted_ = true;
  }
  void TearDown() override {
    FaultTest::TearDown();
    if (mounted_) ::umount2(home.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_P(DiskFull, FailsTheJobAndLeavesTheStoreSound) {
  const auto [fills, big_bytes] = GetParam();
  // The job "full" works on a large repository "big" (or restores a large file); the
  // next job, "after", on a tiny one.
  auto big = std::make_shared<const SampleRepository>(build_sample_repository(
      {{"big.bin", random_bytes(fills == Fills::Restore ? 10 : big_bytes, 1)},
       {"README.md", "big\n"}}));
  auto tiny = std::make_shared<const SampleRepository>(
      build_sample_repository({{"src/greeting.txt", "tiny\n"}}));
  auto repository_for = [big, tiny](const std::string& lease) {
    return lease == "full" ? big : tiny;
  };
  server.on("Snapshot", [repository_for](ServerCall& call) {
    auto request = call.read<pb::SnapshotRequest>();
    call.read_all();
    for (const auto& source : repository_for(request->lease())->sources)
      if (!call.write(source)) break;
    return grpc::Status::OK;
  });
  server.on("Chunks", [repository_for](ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>())
      for (const auto& id : request->ids())
        if (!call.write(repository_for(request->lease())->blocks.at(id))) return grpc::Status::OK;
    return grpc::Status::OK;
  });
  server.on("Restore", [fills = fills, big_bytes = big_bytes](ServerCall& call) {
    auto request = call.read<pb::RestoreRequest>();
    call.read_all();
    if (fills != Fills::Restore || request->lease() != "full") return grpc::Status::OK;
    std::string data = random_bytes(big_bytes, 2);
    const size_t piece = size_t(1) << 20;
    for (size_t at = 0; at < data.size(); at += piece) {
      pb::Output output;
      output.set_path("restored/big.bin");
      output.set_data(data.substr(at, piece));
      output.set_eof(at + piece >= data.size());
      if (!call.write(output)) break;
    }
    return grpc::Status::OK;
  });
  pb::Dispatch full = make_dispatch("full", recording_job());
  full.set_repo("big");
  plan->dispatch_in(0, full);
  // A store that filled the disk keeps what it holds; room comes back when it goes (as
  // the cache pruning or an operator would remove it).
  plan->after_result("full", make_dispatch("after", recording_job()), [&, fills = fills] {
    if (fills == Fills::Store) fs::remove_all(home / "cache" / "big");
  });
  start_runner_at(server.port());
  ASSERT_FALSE(HasFatalFailure());

  auto result = wait_for_result("full");
  EXPECT_EQ(result.outcome(), "failed");
  std::string log = log_of("full");
  EXPECT_NE(log.find("✗ "), std::string::npos) << log;
  EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
  EXPECT_EQ(log.find("▶ Step"), std::string::npos) << "no step runs: " << log;
  EXPECT_EQ(log.find("Checkout ·") != std::string::npos, fills == Fills::Restore) << log;
  if (fills == Fills::Store) EXPECT_LT(result.bytes_received(), big->distinct_size);
  if (fills != Fills::Store) EXPECT_EQ(result.bytes_received(), big->distinct_size);

  expect_passes("after");
  EXPECT_EQ(server.calls("Session"), 1u) << "the session is not affected";
  wait_for_clean_home();
  EXPECT_GT(expect_store_sound(), 0u);
  if (fills != Fills::Store) expect_no_temporary_chunks();
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, DiskFull,
                         ::testing::Values(DiskCase{Fills::Store, size_t(10) << 20},
                                           DiskCase{Fills::Rebuild, size_t(5) << 20},
                                           DiskCase{Fills::Restore, size_t(10) << 20}),
                         name_of);

}  // namespace
}  // namespace qz::test
