// The server of bench/load_session.sh: the reference server playing a build service that
// first dispatches many noisy jobs at once on one session and checks that every job's log
// arrived whole, masked and in order, then dispatches short jobs one after another. It
// reads the runner's resident memory, open descriptors and threads from /proc along the
// way and prints them.
// Usage: load_server <pid file> <runner.toml> <concurrent jobs> <lines per job> <short jobs>
//   Prints its port on the first line; the script writes the runner's pid into the file.
//   At the end it deletes the runner's runner.toml and ends the session, so that the
//   runner exits by itself after its pause. Exits 0 when every job passed with a whole
//   log, else 1 after naming the faults. With LOAD_MARK_PAUSE=<seconds> it waits that
//   long after each figure taken on an idle runner, so that a debugger or heap profiler
//   can be attached to the runner then.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/support/noisy_job.hpp"
#include "tests/support/reference_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = qz::actions::v1;
using namespace std::chrono_literals;

struct Figures {
  long rss_kb = 0;
  long peak_kb = 0;  // VmHWM: the highest resident memory so far
  long fds = 0;
  long threads = 0;
};

long status_field(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + name.size() + 2));
}

long entries(const fs::path& folder) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

Figures figures_of(int pid) {
  fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc / "status");
  std::string status = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  return {status_field(status, "VmRSS"), status_field(status, "VmHWM"), entries(proc / "fd"),
          entries(proc / "task")};
}

void print(const char* when, const Figures& f) {
  std::printf("%-28s rss %6ld KiB  peak %6ld KiB  fds %3ld  threads %3ld\n", when, f.rss_kb,
              f.peak_kb, f.fds, f.threads);
  std::fflush(stdout);
}

// Figures of an idle runner: printed, then the pause LOAD_MARK_PAUSE asks for.
void mark(const std::string& when, int pid) {
  print(when.c_str(), figures_of(pid));
  if (const char* pause = std::getenv("LOAD_MARK_PAUSE"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(pause)));
}

int read_pid(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

struct Load {
  int pid = -1;
  int wide = 0, lines = 0, short_jobs = 0;
  int faults = 0;

  void fault(const std::string& what) {
    ++faults;
    if (faults <= 20) std::printf("FAULT: %s\n", what.c_str());
    std::fflush(stdout);
  }

  // Reads reports until a heartbeat names no running job: every task has ended.
  bool wait_idle(qz::test::ServerCall& call) {
    while (auto report = call.read<pb::RunnerReport>()) {
      if (report->heartbeat() && report->running_leases().empty()) return true;
      if (!report->heartbeat()) fault("a report of " + report->lease() + " after its result");
    }
    fault("the session ended early");
    return false;
  }

  void run(qz::test::ServerCall& call) {
    if (!call.read<pb::RunnerReport>()) return fault("no hello");
    print("connected", figures_of(pid));

    std::map<std::string, std::string> logs;
    for (int n = 1; n <= wide; ++n) {
      auto lease = "wide-" + std::to_string(n);
      logs[lease];
      call.write(qz::test::noisy_dispatch(lease, lines));
    }
    auto started = std::chrono::steady_clock::now();
    long sampled_peak = 0;
    auto next_sample = started;
    for (int results = 0; results < wide;) {
      auto report = call.read<pb::RunnerReport>();
      if (!report) return fault("the session ended during the concurrent jobs");
      if (auto now = std::chrono::steady_clock::now(); now >= next_sample) {
        sampled_peak = std::max(sampled_peak, figures_of(pid).rss_kb);
        next_sample = now + 20ms;
      }
      if (report->heartbeat()) continue;
      auto log = logs.find(report->lease());
      if (log == logs.end()) {
        fault("a report of unknown lease '" + report->lease() + "'");
        continue;
      }
      log->second += report->log();
      if (report->outcome().empty()) continue;
      ++results;
      if (report->outcome() != "passed") fault(log->first + " ended " + report->outcome());
      if (auto problem = qz::test::check_noisy_log(log->first, log->second, lines);
          !problem.empty())
        fault(log->first + ": " + problem);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t bytes = 0;
    for (const auto& [lease, log] : logs) bytes += log.size();
    std::printf("%d concurrent jobs: %.1f MiB of log in %.1f s, sampled rss peak %ld KiB\n", wide,
                bytes / 1048576.0, seconds, sampled_peak);
    if (!wait_idle(call)) return;
    mark("after the concurrent jobs", pid);

    started = std::chrono::steady_clock::now();
    for (int n = 1; n <= short_jobs; ++n) {
      auto lease = "short-" + std::to_string(n);
      call.write(qz::test::noisy_dispatch(lease, 3));
      std::string log;
      while (true) {
        auto report = call.read<pb::RunnerReport>();
        if (!report) return fault("the session ended during short job " + std::to_string(n));
        if (report->heartbeat()) continue;
        if (report->lease() != lease) fault("a report of " + report->lease() + " during " + lease);
        log += report->log();
        if (!report->outcome().empty()) {
          if (report->outcome() != "passed") fault(lease + " ended " + report->outcome());
          if (auto problem = qz::test::check_noisy_log(lease, log, 3); !problem.empty())
            fault(lease + ": " + problem);
          break;
        }
      }
      if (n == 10 || n == short_jobs) {
        if (!wait_idle(call)) return;
        mark("after " + std::to_string(n) + " short jobs", pid);
      } else if (n % 100 == 0) {
        print(("  (" + std::to_string(n) + " short jobs)").c_str(), figures_of(pid));
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d short jobs in %.1f s\n", short_jobs, seconds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: load_server <pid file> <runner.toml> <concurrent jobs> <lines> "
                 "<short jobs>\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Load load;
  const fs::path pid_file = argv[1];
  const fs::path runner_toml = argv[2];
  load.wide = std::stoi(argv[3]);
  load.lines = std::stoi(argv[4]);
  load.short_jobs = std::stoi(argv[5]);

  qz::test::ReferenceServer server;
  server.on("Session", [&](qz::test::ServerCall& call) {
    load.pid = read_pid(pid_file);
    if (load.pid < 0) {
      load.fault("no runner pid in " + pid_file.string());
    } else {
      load.run(call);
    }
    std::error_code ec;
    fs::remove(runner_toml, ec);
    kill(getpid(), SIGUSR1);
    return grpc::Status::OK;  // ends the session; the runner finds no runner.toml and exits
  });
  qz::test::serve_small_repository(server);

  std::printf("%d\n", server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  if (received != SIGUSR1) return 1;
  server.wait_for_ended("Session", 1);
  std::printf(load.faults ? "%d faults\n" : "no faults\n", load.faults);
  std::fflush(stdout);
  std::_Exit(load.faults ? 1 : 0);
}
