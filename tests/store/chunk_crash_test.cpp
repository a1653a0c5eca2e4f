// A writer killed at any moment never leaves a damaged chunk file under its final name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "store/chunk_store.hpp"
#include "store/store_error.hpp"
#include "tests/support/run_process.hpp"

namespace qz::store {
namespace {

namespace fs = std::filesystem;

TEST(ChunkCrashSafety, KilledWriterNeverLeavesATornChunkFile) {
  qz::test::TempDir dir;
  fs::path root = dir / "repo";
  std::mt19937 rng(42);
  for (int round = 0; round < 40; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      std::string seed = std::to_string(round);
      ::execl(QZ_PUT_CHUNKS_HELPER, QZ_PUT_CHUNKS_HELPER, root.c_str(), seed.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Let the writer finish a few puts, then kill it wherever it is.
    int wanted = int(rng() % 4) + 1;
    for (int got = 0; got < wanted;) {
      char buf[16];
      ssize_t n = ::read(pipe_fds[0], buf, std::min<size_t>(sizeof buf, size_t(wanted - got)));
      ASSERT_GT(n, 0) << "helper ended early";
      got += int(n);
    }
    // The kill point: a random moment within the next few puts.
    ::usleep(useconds_t(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  ChunkStore store = open_store(root);
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".qzc") continue;
    ObjectId id = parse_object_id(entry.path().stem().string());
    ASSERT_TRUE(has_chunk(store, id));
    EXPECT_NO_THROW(get_chunk(store, id)) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 30u);
}

}  // namespace
}  // namespace qz::store
