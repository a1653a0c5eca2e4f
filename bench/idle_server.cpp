// A server for the idle-session benchmark: it takes Session streams, reads every report
// and sends nothing, until it is ended. It prints its port on the first line.
#include <csignal>
#include <cstdio>
#include <thread>

#include "tests/support/reference_server.hpp"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qz::test::ReferenceServer server;
  server.on("Session", [](qz::test::ServerCall& call) {
    call.read_all();
    return grpc::Status::OK;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(
      stderr, "heartbeats received: %zu\n",
      server.requests_raw("Session").size() > 0 ? server.requests_raw("Session").size() - 1 : 0);
}
