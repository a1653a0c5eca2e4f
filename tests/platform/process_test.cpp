/*
 * Starts real child processes, mostly small `sh` scripts, and checks what the parent sees of them:
 * output, exit code, environment, refusals and how they end. Tests that collect output build a
 * ProcessCommand, start it inside a coroutine driven by Runtime::block_on, and pass the child to
 * collect(), which attaches a ProcessGroup and reads to the end. A child handed to collect() is
 * started through in_own_group() first, because the group is attached to a child that leads one.
 * The start failures need no coroutine, since ChildProcess::start throws IoError directly.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "platform/os_error.hpp"
#include "platform/process_group.hpp"
#include "tests/support/process_end.hpp"
#include "tests/support/run_process.hpp"

namespace qz::platform {
namespace {

namespace fs = std::filesystem;
using test::ended;
using namespace std::chrono_literals;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable and an empty one are kept apart: no stored value means the name is removed
  // again, while a stored empty string is set back as empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

ProcessCommand command(std::string program, std::vector<std::string> args = {}) {
  ProcessCommand s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

ProcessCommand with_env(ProcessCommand s, std::map<std::string, std::string> env) {
  s.environment = std::move(env);
  return s;
}

ProcessCommand in_own_group(ProcessCommand s) {
  s.new_process_group = true;
  return s;
}

// The temporary stream is closed at the end of its statement, so the script is fully written, and
// no longer open for writing, before it becomes executable and can be started.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Use it once per pipe: the read may take bytes past the newline, and those vanish with the local
// buffer. The count n includes the newline, so "123\n" gives n = 4 and the line "123".
asio::awaitable<std::string> read_line(asio::readable_pipe& pipe) {
  asio::streambuf buffer;
  size_t n = co_await asio::async_read_until(pipe, buffer, '\n', asio::use_awaitable);
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
  co_return line;
}

// The output of a child that leads its own group.
asio::awaitable<ProcessOutput> collect(ChildProcess& child) {
  // The group is a local of this coroutine, so it stays alive until collect_output has finished
  // with it.
  ProcessGroup group = ProcessGroup::attach(child);
  co_return co_await collect_output(child, group);
}

TEST(ChildProcess, CapturesOutputsAndExitCode) {
  Runtime rt(1, 1);
  auto output = rt.block_on([]() -> asio::awaitable<ProcessOutput> {
    auto child = ChildProcess::start(
        co_await asio::this_coro::executor,
        in_own_group(command("sh", {"-c", "printf out; printf err >&2; exit 3"})));
    co_return co_await collect(child);
  }());
  EXPECT_EQ(output.out, "out");
  EXPECT_EQ(output.err, "err");
  EXPECT_EQ(output.exit_code, 3);
}

// Both pipes are drained at once: a child that fills one pipe while the reader waits on
// the other would otherwise never finish.
TEST(ChildProcess, DrainsBothPipesAtOnce) {
  // Both amounts are larger than a Linux pipe's usual 64 KiB buffer. The shell writes stderr
  // first, so a reader waiting for stdout to end would leave `head` stuck on a full stderr pipe.
  Runtime rt(1, 1);
  auto output = rt.block_on([]() -> asio::awaitable<ProcessOutput> {
    auto child = ChildProcess::start(
        co_await asio::this_coro::executor,
        in_own_group(
            command("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"})));
    co_return co_await collect(child);
  }());
  EXPECT_EQ(output.err.size(), 300000u);
  EXPECT_EQ(output.out.size(), 200000u);
  EXPECT_EQ(output.exit_code, 0);
}

TEST(ChildProcess, OwnOrGivenEnvironment) {
  ScopedEnv mark("QZ_PROCESS_TEST_MARK", "from-runner");
  Runtime rt(1, 1);
  auto run = [&](std::optional<std::map<std::string, std::string>> env) {
    // The map comes in as a parameter, not a capture, so the coroutine's own frame holds it until
    // the inner lambda moves it into the command.
    return rt.block_on([](auto env) -> asio::awaitable<ProcessOutput> {
      auto child = ChildProcess::start(co_await asio::this_coro::executor, [&] {
        ProcessCommand s =
            command("sh", {"-c", "printf '%s|%s' \"$QZ_PROCESS_TEST_MARK\" \"$ONLY\""});
        s.environment = std::move(env);
        return in_own_group(std::move(s));
      }());
      co_return co_await collect(child);
    }(std::move(env)));
  };
  // Without a map the child inherits the runner's environment, mark included. With one, the map
  // replaces it: ONLY arrives and the mark is empty, which gives "|given".
  EXPECT_EQ(run(std::nullopt).out, "from-runner|");
  EXPECT_EQ(run(std::map<std::string, std::string>{{"ONLY", "given"}}).out, "|given");
}

TEST(ChildProcess, ProgramLookupOnPath) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  // A file of the right name without execute permission must not end the search, so the lookup
  // goes on to folder b.
  std::ofstream(dir / "a" / "tool") << "not executable";
  write_script(dir / "b" / "tool", "echo b\n");
  // The leading "::" puts two empty entries in front, which the search has to get past.
  ScopedEnv path("PATH", "::" + (dir / "a").string() + ":" + (dir / "b").string());
  EXPECT_EQ(find_program("tool"), dir / "b" / "tool");
  EXPECT_EQ(find_program("missing-tool"), std::nullopt);
  // A name containing a slash is not searched for and comes back as given, even though nothing
  // exists there.
  EXPECT_EQ(find_program("./x/y"), fs::path("./x/y"));
  EXPECT_EQ(find_program(""), std::nullopt);

  Runtime rt(1, 1);
  try {
    ChildProcess::start(rt.main().get_executor(), command("missing-tool"));
    FAIL() << "a missing program started";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), std::errc::no_such_file_or_directory);
    EXPECT_NE(e.message().find("missing-tool"), std::string::npos);
  }
  // Found but not startable: a path to a file that is not executable.
  EXPECT_THROW(
      ChildProcess::start(rt.main().get_executor(), command((dir / "a" / "tool").string())),
      IoError);
}

TEST(ChildProcess, RefusesTextsTheSystemWouldCutShort) {
  Runtime rt(1, 1);
  using Env = std::map<std::string, std::string>;
  // The explicit lengths keep the embedded NUL, where building from a plain literal would stop at
  // it. A key such as "A=B" is refused because "A=B=c" would read back as A with the value "B=c".
  const ProcessCommand refused[] = {
      command("sh", {"-c", std::string("echo a\0b", 9)}),
      command(std::string("sh\0x", 4)),
      with_env(command("sh"), Env{{"A=B", "c"}}),
      with_env(command("sh"), Env{{"", "c"}}),
      with_env(command("sh"), Env{{"A", std::string("c\0d", 3)}}),
  };
  for (const auto& c : refused) {
    try {
      ChildProcess::start(rt.main().get_executor(), c);
      ADD_FAILURE() << "started " << c.program;
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), std::errc::invalid_argument) << e.message();
    }
  }
}

// Killing a group leader ends what it started too.
TEST(ChildProcess, KillEndsTheWholeGroup) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto child =
        ChildProcess::start(co_await asio::this_coro::executor,
                            in_own_group(command("sh", {"-c", "sleep 1000 & echo $!; wait"})));
    // The shell prints the pid of its background `sleep`, so having this line proves the
    // grandchild exists before the kill.
    pid_t grandchild = std::stoi(co_await read_line(child.out()));
    child.kill();
    // A death by signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(co_await child.wait(), 128 + SIGKILL);
    EXPECT_TRUE(child.exited());
    EXPECT_TRUE(co_await ended(grandchild));
  }());
}

TEST(ChildProcess, DroppingARunningChildEndsIt) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    pid_t pid;
    {
      // The inner block ends both handles, the moved-from one as well, so the pid has to be saved
      // outside it for the check that follows.
      auto child =
          ChildProcess::start(co_await asio::this_coro::executor, command("sleep", {"1000"}));
      pid = child.pid();
      ChildProcess moved = std::move(child);  // the handle moves, the child stays
      EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(co_await ended(pid));
  }());
}

}  // namespace
}  // namespace qz::platform
