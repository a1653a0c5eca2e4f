// A server for bench/oversized_message.sh: every Session call gets one Dispatch of the
// given number of MiB (default 256) after the hello, and is then held open until the
// runner gives it up. It prints its port on the first line.
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/support/reference_server.hpp"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  qz::test::pb::Dispatch big;
  big.set_lease("oversized");
  big.set_job_json(std::string(mib << 20, 'x'));
  const std::string frame = big.SerializeAsString();
  big.Clear();

  qz::test::ReferenceServer server;
  server.on("Session", [&frame](qz::test::ServerCall& call) {
    call.read_raw();  // the hello
    call.write_raw(frame);
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
}
