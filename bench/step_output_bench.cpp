// The step output road at full speed: a step process writes a file to its standard
// output, the pump reads it and sends every piece through the job log's masking into a
// bounded queue of 256 that another thread drains, as the session's stream does.
//
//   step_output_bench generate FILE MIB      writes MIB MiB of build-log text
//   step_output_bench pump FILE SECRETS [OUT] pumps `cat FILE` with 0 to 10 secrets;
//                                            prints seconds, bytes and peak memory; with
//                                            OUT also writes the logged text there; with
//                                            QZ_BENCH_TWO_THREADS set the queue is drained
//                                            on a second thread
//
// The secrets are the same ten that bench/step_output_side_by_side.sh gives sed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "runner/job/step_join.hpp"
#include "runner/job/step_output.hpp"

namespace asio = boost::asio;
using namespace qz;

namespace {

const char* const kSecrets[] = {"hunter2pw",       "AKIAIOSFODNN7EXAMPLE", "xoxb-2839-secret",
                                "s3cr3t-token-42", "dbpass-prod-9",        "npm_Token_77aa",
                                "azure-key-5e3f",  "QZ_DEPLOY_KEY_X1",     "ghp_16C7e42F292c69",
                                "p4ssw0rd-ci"};

int generate(const char* path, long mib) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  const char* const words[] = {"src/store/chunk_store.cpp",
                               "warning:",
                               "unused variable",
                               "[ 42%]",
                               "Building CXX object",
                               "-O2 -g -fPIC",
                               "Linking",
                               "PASSED",
                               "test_case_",
                               "note:",
                               "error: expected ';'",
                               "/usr/include/c++/12/bits/"};
  const long target = mib << 20;
  long written = 0, line_number = 0;
  std::string line;
  while (written < target) {
    line.clear();
    size_t words_in_line = 2 + rng() % 14;
    for (size_t i = 0; i < words_in_line; ++i) {
      line += words[rng() % std::size(words)];
      line += ' ';
      if (rng() % 5 == 0) line += std::to_string(rng() % 100000);
    }
    if (++line_number % 997 == 0) line += kSecrets[rng() % std::size(kSecrets)];
    line += '\n';
    out << line;
    written += long(line.size());
  }
  return 0;
}

int pump(const char* path, size_t secret_count, const char* out_path) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io, 256);
  proto::Dispatch dispatch;
  dispatch.lease = "bench";
  for (size_t i = 0; i < secret_count && i < std::size(kSecrets); ++i) {
    dispatch.secrets["S" + std::to_string(i)] = kSecrets[i];
  }
  JobLog log(queue, dispatch);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(
      out_path ? std::fopen(out_path, "wb") : nullptr,
      [](std::FILE* f) { return f ? std::fclose(f) : 0; });

  platform::ProcessCommand command;
  command.program = "cat";
  command.args = {path};
  command.new_process_group = true;
  auto start = std::chrono::steady_clock::now();
  auto child = platform::ChildProcess::start(io.get_executor(), command);
  auto group = platform::ProcessGroup::attach(child);
  int status = -1;
  std::string error;
  uint64_t bytes = 0, messages = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          status = co_await join_step_io(wait_step_child(child, group),
                                         pump_step_output(child.out(), log),
                                         pump_step_output(child.err(), log));
        } catch (const std::exception& e) {
          error = e.what();
        }
        co_await queue->finish();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await queue->channel().async_receive(asio::use_awaitable)) {
          bytes += item->log.size();
          ++messages;
          if (out) std::fwrite(item->log.data(), 1, item->log.size(), out.get());
        }
      },
      asio::detached);
  // The pump side and the draining side may run on different threads, as in the runner.
  std::thread second([&] {
    if (std::getenv("QZ_BENCH_TWO_THREADS")) io.run();
  });
  io.run();
  second.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!error.empty() || status != 0) {
    std::fprintf(stderr, "step failed: status %d, %s\n", status, error.c_str());
    return 1;
  }
  std::printf("seconds %.3f bytes %llu messages %llu max_rss_kib %ld\n", seconds,
              (unsigned long long)bytes, (unsigned long long)messages, usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (mode == "pump" && (argc == 4 || argc == 5)) {
    return pump(argv[2], size_t(std::atol(argv[3])), argc == 5 ? argv[4] : nullptr);
  }
  if (mode == "secrets") {
    for (const char* s : kSecrets) std::printf("%s\n", s);
    return 0;
  }
  std::fprintf(stderr,
               "usage: step_output_bench generate FILE MIB | pump FILE SECRETS [OUT] | secrets\n");
  return 2;
}
