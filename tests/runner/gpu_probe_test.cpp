#include "runner/job/gpu_probe.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;

TEST(ParseGpuUtilization, LargestReadableLine) {
  struct Case {
    std::string output;
    uint32_t expected;
  };
  const Case cases[] = {
      {"37\n85\n", 85},
      {"85\n37", 85},
      {"[N/A]\n", 0},
      {" 42 \n", 42},
      {"\t7\r\n12\r\n", 12},
      {"+9\n", 9},
      {"", 0},
      {"\n\n", 0},
      {"-5\n3\n", 3},
      {"1 2\n", 0},
      {"4294967295\n", 4294967295u},
      {"4294967296\n1\n", 1},
      {"\xff"
       "50\n8\n",
       8},
      {"\xc2\xa0"
       "61\xe3\x80\x80\n",
       61},  // no-break space and ideographic space
      {"30%\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gpu_utilization(c.output), c.expected) << "output: " << c.output;
  }
}

// Puts a folder of stand-in programs first on PATH (or makes it the whole PATH) for one
// test and restores PATH afterwards.
class GpuProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    fs::create_directories(bin());
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  fs::path bin() const { return dir_ / "bin"; }
  void use_bin_only() { ::setenv("PATH", bin().c_str(), 1); }
  void use_bin_first() {
    ::setenv("PATH", (bin().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  // A stand-in "nvidia-smi" that records its arguments and runs `body`.
  void stand_in(const std::string& body) {
    fs::path script = bin() / "nvidia-smi";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                          << "'\n"
                          << body;
    fs::permissions(script, fs::perms::owner_all);
  }
  uint32_t probe() {
    Runtime rt(1, 1);
    return rt.block_on(gpu_utilization());
  }

  test::TempDir dir_;
  std::optional<std::string> saved_path_;
};

TEST_F(GpuProbe, ReadsTheStandInsOutput) {
  struct Case {
    std::string body;
    uint32_t expected;
  };
  const Case cases[] = {
      {"printf '37\\n85\\n'\n", 85},
      {"printf '[N/A]\\n'\n", 0},
      {"printf ' 42 \\n'\n", 42},
      // Exit status and standard error are not looked at.
      {"printf '55\\n'; echo 99 >&2; exit 3\n", 55},
  };
  use_bin_first();
  for (const auto& c : cases) {
    stand_in(c.body);
    EXPECT_EQ(probe(), c.expected) << c.body;
  }
  std::ifstream args(dir_ / "args");
  std::stringstream text;
  text << args.rdbuf();
  EXPECT_EQ(text.str(), "--query-gpu=utilization.gpu\n--format=csv,noheader,nounits\n");
}

// A program that leaves a background process holding its output and exits is read as
// soon as it exits; the background process does not hold the reading back until the
// allowance is up.
TEST_F(GpuProbe, BackgroundProcessHoldingTheOutputDoesNotDelayTheReading) {
  use_bin_first();
  stand_in("printf '61\\n'\nsleep 1000 &\n");
  Runtime rt(1, 1);
  EXPECT_EQ(rt.block_on(gpu_utilization(std::chrono::milliseconds(60'000))), 61u);
}

TEST_F(GpuProbe, MissingProgramReadsZero) {
  use_bin_only();
  EXPECT_EQ(probe(), 0u);
}

TEST_F(GpuProbe, ProgramThatCannotStartReadsZero) {
  use_bin_only();
  std::ofstream(bin() / "nvidia-smi") << "\x7f"
                                         "ELF garbage";
  fs::permissions(bin() / "nvidia-smi", fs::perms::owner_all);
  EXPECT_EQ(probe(), 0u);
}

// A probe still running after its allowance reads 0 and is ended, with what it started,
// so that probes started on every tick cannot pile up.
TEST_F(GpuProbe, HangingProgramReadsZeroAndIsEnded) {
  use_bin_first();
  fs::path pids = dir_ / "pids";
  stand_in("printf '50\\n'\necho $$ > '" + pids.string() + "'\nsleep 1000 &\necho $! >> '" +
           pids.string() + "'\nwait\n");
  EXPECT_EQ(probe(), 0u);
  std::ifstream in(pids);
  std::vector<pid_t> found;
  for (pid_t pid; in >> pid;) found.push_back(pid);
  ASSERT_EQ(found.size(), 2u) << "the stand-in did not record its processes";
  // The stand-in itself was reaped by the probe: its pid is gone.
  EXPECT_EQ(::kill(found[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Its background child was killed with the group; by now it is gone or a zombie
  // waiting for its new parent, and either way it can no longer be signalled as alive.
  int fd = int(::syscall(SYS_pidfd_open, found[1], 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the stand-in's child is still running";
    ::close(fd);
  }
}

}  // namespace
}  // namespace qz
