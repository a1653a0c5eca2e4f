// A Session server that dies in the middle of its work. It floods every Session call with
// dispatches, each followed by its cancel, and once `sessions` calls have started and the
// last one is under way it ends itself with SIGKILL, leaving every stream open. It prints
// its port on its first line.
// Usage: dying_server <port> <sessions>   (port 0 takes any free port)
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "tests/support/reference_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dying_server <port> <sessions>\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int sessions = std::stoi(argv[2]);
  std::mutex mutex;
  std::condition_variable changed;
  int under_way = 0;

  qz::test::ReferenceServer server(std::nullopt, port);
  server.on("Session", [&](qz::test::ServerCall& call) {
    call.read_raw();  // the hello
    static std::atomic<int> calls{0};
    const int call_number = ++calls;
    for (int i = 0;; ++i) {
      qz::test::pb::Dispatch dispatch;
      dispatch.set_lease("L" + std::to_string(call_number) + "-" + std::to_string(i));
      dispatch.set_job_json("{}");
      if (!call.write(dispatch)) break;
      dispatch.set_cancel(true);
      if (!call.write(dispatch)) break;
      if (i == 8) {
        std::lock_guard lock(mutex);
        ++under_way;
        changed.notify_all();
      }
    }
    return grpc::Status::OK;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return under_way >= sessions; });
  std::raise(SIGKILL);
}
