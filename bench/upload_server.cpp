// The server of bench/upload_bench: the reference server in a process of its own, as the
// build service is to a runner, taking Upload calls and dropping their pieces (each read
// is started from the completion of the one before, so that the sink keeps up; with
// QZ_BENCH_SLOW_SINK set its handler thread takes every piece itself). Other methods
// answer as the reference server does by default.
// Usage: upload_server   prints its port on the first line, then "<pieces> <bytes>" for
//                        each Upload call once it has ended; runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/reference_server.hpp"

namespace {

using namespace qz;

test::ServerCall::Skipped slow_skip(test::ServerCall& call) {
  test::ServerCall::Skipped out;
  while (auto n = call.skip()) {
    ++out.frames;
    out.bytes += *n;
  }
  return out;
}

}  // namespace

int main() {
  const bool slow = std::getenv("QZ_BENCH_SLOW_SINK") != nullptr;
  std::mutex print;
  test::ReferenceServer server;
  server.on("Upload", [&](test::ServerCall& call) {
    auto skipped = slow ? slow_skip(call) : call.skip_all();
    call.write_raw("");  // the Ack
    std::lock_guard lock(print);
    std::printf("%zu %llu\n", skipped.frames, static_cast<unsigned long long>(skipped.bytes));
    std::fflush(stdout);
    return grpc::Status::OK;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
