// Outputs that change between the listing and the upload, as a process left behind by a
// step (one that escaped its process group) could change them: the server's Upload
// handler changes the workspace once the first piece has arrived.
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "tests/hostile/hostile_fixture.hpp"

namespace qz::test {
namespace {

using UploadRace = HostileWorkspace;

// Large enough that the reader is still at the first file when the server changes the
// workspace: the queue and the transport hold far less.
constexpr uintmax_t kLargeFile = uintmax_t(64) << 20;

// A job whose step records its workspace in `marks/<record>` and leaves `files` large
// sparse files in "out", all of them artifacts.
json large_outputs_job(const HostileWorkspace& test, const std::string& record,
                       std::vector<std::string> files) {
  std::string script = test.record_workspace(record) + "mkdir out\n";
  for (const auto& name : files) script += "truncate -s 64M out/" + name + "\n";
  return test.one_step_job(script, {{"artifacts", {"out/*"}}});
}

// A file's length is taken when it is opened: what is appended later is not sent, and the
// file arrives whole as it was, with eof on its last piece.
TEST_F(UploadRace, AFileThatGrowsWhileItIsUploadedIsSentAtItsLengthWhenOpened) {
  server.on("Upload", [&](ServerCall& call) {
    auto first = call.read<pb::Output>();
    if (first) {
      fs::path grown = recorded_workspace() / first->path();
      std::ofstream(grown, std::ios::app | std::ios::binary) << std::string(3 << 20, 'g');
    }
    call.read_all();
    call.write(pb::Ack());
    return grpc::Status::OK;
  });
  auto results = run_jobs({{"lease-grow", large_outputs_job(*this, "workspace", {"large.bin"})}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome(), "passed") << log_of("lease-grow");
  auto uploads = uploads_of("lease-grow");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads["out/large.bin"].data, std::string(kLargeFile, '\0'));
  EXPECT_EQ(uploads["out/large.bin"].pieces, kLargeFile >> 20);
}

// Of two large files, the one the reader has not opened yet is replaced after the listing: by a
// FIFO that no process writes to, or by a link to the root folder. Neither is waited on or read:
// the upload, and so the job, fails with the open's error, and the job ends.
TEST_F(UploadRace, AnOutputReplacedAfterTheListingFailsTheUploadAndTheJobEnds) {
  struct Case {
    std::string lease;
    std::function<void(const fs::path&)> replace;
    std::string error;
  };
  const Case cases[] = {
      {"fifo",
       [](const fs::path& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       },
       "not a regular file (a FIFO)"},
      {"link-to-root",
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_symlink("/", path);
       },
       "Is a directory (os error 21)"},
  };
  std::mutex mutex;
  size_t call_index = 0;
  server.on("Upload", [&](ServerCall& call) {
    size_t index;
    {
      std::lock_guard lock(mutex);
      index = call_index++;
    }
    auto first = call.read<pb::Output>();
    if (first && index < std::size(cases)) {
      // The other of the two files: the reader is still at the first one.
      std::string other = first->path() == "out/a.bin" ? "out/b.bin" : "out/a.bin";
      cases[index].replace(recorded_workspace(cases[index].lease) / other);
    }
    call.read_all();
    call.write(pb::Ack());
    return grpc::Status::OK;
  });
  std::vector<std::pair<std::string, json>> jobs;
  for (const auto& c : cases)
    jobs.push_back({c.lease, large_outputs_job(*this, c.lease, {"a.bin", "b.bin"})});
  auto results = run_jobs(jobs);
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].lease);
    EXPECT_EQ(results[i].outcome(), "failed");
    EXPECT_TRUE(log_ends_with(cases[i].lease, "exit code: 0\n✗ " + cases[i].error + "\n"))
        << log_of(cases[i].lease);
  }
}

}  // namespace
}  // namespace qz::test
