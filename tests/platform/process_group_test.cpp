#include "platform/process_group.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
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
#include "tests/support/process_end.hpp"

namespace qz::platform {
namespace {

namespace fs = std::filesystem;
using test::ended;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

ProcessCommand shell(std::string script, bool own_group = true) {
  ProcessCommand c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  c.new_process_group = own_group;
  return c;
}

// The processes of group `pgid` that are alive (not zombies), from the process table.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone while we read
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

asio::awaitable<std::string> read_line(asio::readable_pipe& pipe) {
  asio::streambuf buffer;
  size_t n = co_await asio::async_read_until(pipe, buffer, '\n', asio::use_awaitable);
  co_return std::string(asio::buffers_begin(buffer.data()),
                        asio::buffers_begin(buffer.data()) + n - 1);
}

// The case the join exists for: the child leaves a background process behind that holds
// its standard output, and exits. The join must return (the group closes at the exit, so
// the pipe ends) and nothing of the group may be left.
asio::awaitable<void> join_with_background_process() {
  auto child = ChildProcess::start(co_await asio::this_coro::executor,
                                   shell("sleep 1000 & echo $!; echo done >&2; exit 4"));
  pid_t pgid = child.pid();
  ProcessGroup group = ProcessGroup::attach(child);
  asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
  auto first = co_await (collect_output(child, group) || limit.async_wait(asio::use_awaitable));
  if (first.index() != 0) {
    ADD_FAILURE() << "the join waited for the background process";
    co_return;
  }
  const ProcessOutput& output = std::get<0>(first);
  EXPECT_EQ(output.exit_code, 4);
  EXPECT_EQ(output.err, "done\n");
  pid_t background = std::stoi(output.out);
  EXPECT_FALSE(group.is_open());
  EXPECT_TRUE(co_await ended(background));
  EXPECT_EQ(live_members(pgid), std::vector<pid_t>{});
}

TEST(ProcessGroup, JoinEndsABackgroundProcessThatHoldsTheOutput) {
  Runtime rt(2, 1);
  rt.block_on(join_with_background_process());
}

// The same, many times over: the exit, the close and the end of the pipes race.
TEST(ProcessGroup, JoinEndsABackgroundProcessStress) {
  Runtime rt(4, 1);
  for (int i = 0; i < 40 && !::testing::Test::HasFailure(); ++i) {
    rt.block_on(join_with_background_process());
  }
}

// Closing after the leader's exit has been awaited still ends what it left behind;
// closing again, and dropping the child's handle after that, change nothing.
TEST(ProcessGroup, CloseAfterTheLeaderExitedEndsTheRest) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = ChildProcess::start(co_await asio::this_coro::executor,
                                     shell("sleep 1000 >/dev/null 2>&1 & echo $!"));
    pid_t background = std::stoi(co_await read_line(child.out()));
    EXPECT_EQ(co_await child.wait(), 0);
    ProcessGroup group = ProcessGroup::attach(child);  // after the exit: still possible
    EXPECT_EQ(live_members(child.pid()), std::vector<pid_t>{background});
    group.close();
    group.close();
    EXPECT_TRUE(co_await ended(background));
    EXPECT_EQ(live_members(child.pid()), std::vector<pid_t>{});
  }());
}

// Dropping the handle of a leader that has exited ends its group too: leftovers do not
// outlive the handle, with or without a group handle of their own.
TEST(ProcessGroup, DroppingAnExitedLeaderEndsItsGroup) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    pid_t background;
    {
      auto child = ChildProcess::start(co_await asio::this_coro::executor,
                                       shell("sleep 1000 >/dev/null 2>&1 & echo $!"));
      background = std::stoi(co_await read_line(child.out()));
      co_await child.wait();
    }
    EXPECT_TRUE(co_await ended(background));
  }());
}

// The group is closed however the wait ends, a cancellation included.
TEST(ProcessGroup, AbandonedWaitStillClosesTheGroup) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = ChildProcess::start(co_await asio::this_coro::executor,
                                     shell("sleep 1000 >/dev/null 2>&1 & echo $!; wait"));
    pid_t background = std::stoi(co_await read_line(child.out()));
    ProcessGroup group = ProcessGroup::attach(child);
    asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
    auto first = co_await (wait_and_close(child, group) || soon.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(group.is_open());
    EXPECT_TRUE(co_await ended(background));
    EXPECT_EQ(co_await child.wait(), 128 + SIGKILL);
  }());
}

TEST(ProcessGroup, AttachRefusesWhatHoldsNoGroup) {
  Runtime rt(1, 1);
  rt.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto plain = ChildProcess::start(executor, shell("exit 0", /*own_group=*/false));
    try {
      ProcessGroup::attach(plain);
      ADD_FAILURE() << "a child without a group was bound";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), std::errc::invalid_argument);
    }
    auto leader = ChildProcess::start(executor, shell("exit 0"));
    ChildProcess moved = std::move(leader);
    try {
      ProcessGroup::attach(leader);
      ADD_FAILURE() << "a moved-from handle was bound";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "No process handle");
    }
    ProcessGroup empty;
    empty.close();  // nothing to do
    EXPECT_FALSE(empty.is_open());
  }());
}

TEST(ProcessCommand, WorkingFolder) {
  fs::path dir = fs::temp_directory_path() / ("qz-wd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Runtime rt(1, 1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    ProcessCommand c = shell("pwd");
    c.working_folder = dir;
    auto child = ChildProcess::start(executor, c);
    ProcessGroup group = ProcessGroup::attach(child);
    auto output = co_await collect_output(child, group);
    EXPECT_EQ(output.out, fs::canonical(dir).string() + "\n");

    c.working_folder = dir / "missing";
    try {
      ChildProcess::start(executor, c);
      ADD_FAILURE() << "started in a missing folder";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), std::errc::no_such_file_or_directory);
      EXPECT_NE(e.message().find(quote_path(dir / "missing")), std::string::npos) << e.message();
    }
  }());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qz::platform
