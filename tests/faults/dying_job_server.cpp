// A build server that dies, as a process, in the middle of a job: it registers the
// runner, dispatches one job on its first session, serves a small repository, and ends
// itself with SIGKILL at the given stage, leaving every stream open. It writes its port
// to a file once it listens.
// Usage: dying_job_server <port-file> <stage> <job-json> <ready-file>
//   stage: steps (once <ready-file> exists), snapshot, chunks, restore or upload (after
//   the first item of that stream)
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/reference_server.hpp"
#include "tests/support/sample_repository.hpp"

namespace pb = qz::test::pb;
using qz::test::ServerCall;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dying_job_server <port-file> <stage> <job-json> <ready-file>\n");
    return 2;
  }
  const std::string stage = argv[2];
  const std::string job_json = argv[3];
  const std::filesystem::path ready = argv[4];
  auto repository = qz::test::build_sample_repository(
      {{"README.md", "# dying\n"}, {"src/greeting.txt", "hello from the sample repository\n"}});
  auto die_at = [&](const char* here) {
    if (stage == here) std::raise(SIGKILL);
  };

  qz::test::ReferenceServer server;
  pb::Credential credential;
  credential.set_token("runner-credential");
  server.reply("Register", credential);
  server.on("Session", [&](ServerCall& call) {
    if (!call.read_raw()) return grpc::Status::OK;  // the hello
    pb::Dispatch dispatch;
    dispatch.set_lease("first");
    dispatch.set_repo("sample");
    dispatch.set_job("build");
    dispatch.set_job_json(job_json);
    call.write(dispatch);
    if (stage == "steps") {
      while (!std::filesystem::exists(ready))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::raise(SIGKILL);
    }
    call.read_all();
    return grpc::Status::OK;
  });
  server.on("Snapshot", [&](ServerCall& call) {
    call.read_all();
    for (const auto& source : repository.sources) {
      call.write(source);
      die_at("snapshot");
    }
    return grpc::Status::OK;
  });
  server.on("Chunks", [&](ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>())
      for (const auto& id : request->ids()) {
        call.write(repository.blocks.at(id));
        die_at("chunks");
      }
    return grpc::Status::OK;
  });
  server.on("Restore", [&](ServerCall& call) {
    call.read_all();
    pb::Output piece;
    piece.set_path("restored/cache.txt");
    piece.set_data("cached ");
    call.write(piece);
    die_at("restore");
    piece.set_data("output\n");
    piece.set_eof(true);
    call.write(piece);
    return grpc::Status::OK;
  });
  server.on("Upload", [&](ServerCall& call) {
    call.read_raw();
    die_at("upload");
    call.read_all();
    call.write(pb::Ack());
    return grpc::Status::OK;
  });
  {
    std::ofstream port_file(std::string(argv[1]) + ".part");
    port_file << server.port() << "\n";
  }
  std::filesystem::rename(std::string(argv[1]) + ".part", argv[1]);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
