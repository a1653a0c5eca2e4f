#include "runner/job/step_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "runner/job/step_join.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using Secrets = std::unordered_map<std::string, std::string>;

struct StepRun {
  int status = -1;
  std::vector<std::string> logs;  // the text of every log message, in queue order
  std::string error;              // the join's error, when it failed
};

// Runs `script` under sh as a step: its own process group, both pipes pumped into the
// job log of a job with `secrets`, the wait and the pumps joined. `on_log` sees each log
// text as it arrives (to move a staged script on). With `closed_queue` the session's
// queue is closed before the step starts.
StepRun run_step(const std::string& script, const Secrets& secrets = {},
                 std::function<void(const std::string&)> on_log = {}, bool closed_queue = false) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io, 4096);
  proto::Dispatch dispatch;
  dispatch.lease = "lease-7";
  dispatch.secrets = secrets;
  JobLog log(queue, dispatch);
  if (closed_queue) queue->close();

  platform::ProcessCommand command;
  command.program = "sh";
  command.args = {"-c", script};
  command.new_process_group = true;
  auto child = platform::ChildProcess::start(io.get_executor(), command);
  auto group = platform::ProcessGroup::attach(child);

  StepRun run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          run.status = co_await join_step_io(wait_step_child(child, group),
                                             pump_step_output(child.out(), log),
                                             pump_step_output(child.err(), log));
        } catch (const Error& e) {
          run.error = e.message();
        }
        if (queue->is_open()) co_await queue->finish();
      },
      asio::detached);
  if (!closed_queue) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (true) {
            auto item = co_await queue->channel().async_receive(asio::use_awaitable);
            if (!item) co_return;
            EXPECT_EQ(item->lease, "lease-7");
            EXPECT_TRUE(item->token.empty() && item->capabilities.empty());
            run.logs.push_back(item->log);
            if (on_log) on_log(item->log);
          }
        },
        asio::detached);
  }
  io.run();
  return run;
}

std::string concat(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += parts[i];
  return out;
}

const std::string kA65536 = "head -c 65536 /dev/zero | tr '\\0' a";

TEST(PumpStepOutput, PiecesEndAtLineEndsAndTheLastPartHasNone) {
  using Logs = std::vector<std::string>;
  struct Case {
    std::string script;
    Logs logs;
  } cases[] = {
      {"printf 'a\\nb'", {"a\n", "b"}},
      {"printf 'one\\ntwo\\nthr'", {"one\ntwo\n", "thr"}},
      {"true", {}},
      {"printf 'no line end'", {"no line end"}},
      {"printf 'dos\\r\\nline\\r\\n'", {"dos\r\nline\r\n"}},
      {"printf '\\377\\376\\n'", {"\xEF\xBF\xBD\xEF\xBF\xBD\n"}},
      {"printf 'caf\\303\\251 \\360\\237\\230\\200\\n'", {"caf\xC3\xA9 \xF0\x9F\x98\x80\n"}},
      // A character cut by the end of the stream becomes U+FFFD.
      {"printf 'x\\342\\202'", {"x\xEF\xBF\xBD"}},
      {"printf 'pw=hunter2\\n'", {"pw=***\n"}},
  };
  for (const auto& c : cases) {
    StepRun run = run_step(c.script, {{"PW", "hunter2"}});
    EXPECT_EQ(run.error, "") << c.script;
    EXPECT_EQ(run.status, 0) << c.script;
    EXPECT_EQ(run.logs, c.logs) << c.script;
  }
}

TEST(PumpStepOutput, UnfinishedLineWaitsForTheReadThatEndsIt) {
  // The script stops after "thr" until the first piece has been logged.
  fs::path fifo = fs::temp_directory_path() / ("qz-pump-" + std::to_string(::getpid()));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StepRun run =
      run_step("printf 'one\\ntwo\\nthr'; read x < '" + fifo.string() + "'; printf 'ee\\n'", {},
               [&](const std::string& text) {
                 if (text == "one\ntwo\n") std::ofstream(fifo) << "go\n";
               });
  fs::remove(fifo);
  EXPECT_EQ(run.logs, (std::vector<std::string>{"one\ntwo\n", "three\n"}));
}

TEST(PumpStepOutput, LongLinesAreCutOrRedacted) {
  // 65536 bytes stay pending and go out whole at the end, secrets or not.
  StepRun pending = run_step(kA65536, {{"S", "zz"}});
  ASSERT_EQ(pending.logs.size(), 1u);
  EXPECT_EQ(pending.logs[0], std::string(65536, 'a'));

  // One more byte makes a long line: redacted when the job has a secret, an empty one too.
  for (const Secrets& secrets : {Secrets{{"S", "zz"}}, Secrets{{"EMPTY", ""}}}) {
    StepRun redacted = run_step(kA65536 + "; printf a", secrets);
    ASSERT_EQ(redacted.logs.size(), 1u);
    std::string expected = secrets.begin()->second.empty()
                               ? SecretMasker(std::vector<std::string>{""}).mask(kLongLineRedacted)
                               : std::string(kLongLineRedacted);
    EXPECT_EQ(redacted.logs[0], expected);
  }
  // A secret inside the redaction text is masked there too.
  StepRun masked = run_step(kA65536 + "; printf a", {{"S", "line"}});
  EXPECT_EQ(masked.logs, std::vector<std::string>{"[long *** redacted]\n"});

  // A 100000-byte line: the first 65537 to 73728 bytes are cut off, the rest ends at the
  // line end as ordinary output.
  const std::string line = "head -c 100000 /dev/zero | tr '\\0' a; printf '\\n'";
  StepRun secret = run_step(line, {{"S", "zz"}});
  ASSERT_EQ(secret.logs.size(), 2u);
  EXPECT_EQ(secret.logs[0], kLongLineRedacted);
  size_t rest = secret.logs[1].size() - 1;
  EXPECT_GE(rest, 100000u - 73728u);
  EXPECT_LE(rest, 100000u - 65537u);
  EXPECT_EQ(secret.logs[1], std::string(rest, 'a') + "\n");

  StepRun plain = run_step(line);
  ASSERT_EQ(plain.logs.size(), 2u);
  EXPECT_GE(plain.logs[0].size(), 65537u);
  EXPECT_LE(plain.logs[0].size(), 73728u);
  EXPECT_EQ(plain.logs[0].find('\n'), std::string::npos);
  EXPECT_EQ(concat(plain.logs), std::string(100000, 'a') + "\n");
}

TEST(PumpStepOutput, BothPipesAreLoggedAndTheExitCodeReturned) {
  StepRun run = run_step("echo out; echo err >&2; exit 3");
  EXPECT_EQ(run.status, 3);
  std::sort(run.logs.begin(), run.logs.end());
  EXPECT_EQ(run.logs, (std::vector<std::string>{"err\n", "out\n"}));
}

TEST(PumpStepOutput, ReadErrorEndsThePumpWithTheSystemsError) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io, 16);
  JobLog log(queue, proto::Dispatch{});
  // Reading a folder fails with EISDIR.
  asio::readable_pipe folder(io, ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await pump_step_output(folder, log);
        } catch (const IoError& e) {
          error = e.message();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, IoError(EISDIR).message());
  EXPECT_TRUE(queue->try_send({}));  // nothing was queued before it
}

// Whether process `pid` ends within 10 seconds (at once when it already has). Its pipes
// reach their end while it is still exiting, so the end itself is awaited.
bool ends(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 10000);
  ::close(fd);
  return ready == 1;
}

TEST(JoinStepIo, BackgroundProcessEndsWithTheStepAndItsOutputSoFarIsDelivered) {
  // The background process writes, lets the main process go on, and would then hold both
  // pipes open for 300 seconds, far beyond the test's time limit.
  fs::path dir = fs::temp_directory_path() / ("qz-bg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string fifo = (dir / "go").string();
  StepRun run = run_step("mkfifo '" + fifo + "'; (echo from-background; echo go > '" + fifo +
                         "'; exec sleep 300) & echo $! > '" + (dir / "pid").string() +
                         "'; read x < '" + fifo + "'; echo main-done");
  std::ifstream pid_file(dir / "pid");
  pid_t background = 0;
  pid_file >> background;
  fs::remove_all(dir);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(concat(run.logs), "from-background\nmain-done\n");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(ends(background));
}

TEST(JoinStepIo, ClosedQueueEndsTheJoinAndTheStepsProcesses) {
  StepRun run = run_step("echo x; exec sleep 300", {}, {}, /*closed_queue=*/true);
  EXPECT_EQ(run.error, "channel closed");
}

}  // namespace
}  // namespace qz
