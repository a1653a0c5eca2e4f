// A stand-in build server for scripts/demo: the reference server serving one small sample
// repository and one job. It registers any runner, dispatches the job on the first
// session, serves the revision's files and chunks, takes the uploads, and prints the job
// log as it arrives and then the result. It prints its port on the first line and exits
// once the job's result has arrived (or on SIGTERM / SIGINT).
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/chunk_hash.hpp"
#include "store/manifest.hpp"
#include "tests/support/reference_server.hpp"

namespace {

namespace pb = qz::actions::v1;
namespace store = qz::store;

constexpr size_t kChunkSize = 1 << 20;

struct SampleFile {
  std::string path;
  std::string content;
  bool executable = false;
};

// The sample repository: a build script, a test script that writes a JUnit report and a
// metrics file, and one larger file of several chunks.
std::vector<SampleFile> sample_files() {
  std::string data;
  for (int i = 0; data.size() < 3 * kChunkSize + 12345; ++i)
    data += "line " + std::to_string(i) + " of generated sample data\n";
  return {
      {"README.md", "# sample\nA small repository served by the demo server.\n"},
      {"src/greeting.txt", "hello from the sample repository\n"},
      {"data/generated.txt", data},
      {"scripts/test.sh",
       "#!/bin/sh\n"
       "mkdir -p reports\n"
       "cat > reports/unit.xml <<'XML'\n"
       "<testsuite name=\"unit\">\n"
       "  <testcase classname=\"greeting\" name=\"is_not_empty\"/>\n"
       "  <testcase classname=\"greeting\" name=\"ends_with_line_end\"/>\n"
       "  <testcase classname=\"data\" name=\"is_large\"><skipped/></testcase>\n"
       "</testsuite>\n"
       "XML\n"
       "printf '{\"build_seconds\": 1.5, \"files\": 4}' > metrics.json\n"
       "echo tests written\n",
       true},
  };
}

const char* kJobJson = R"({
  "runs-on": ["demo"],
  "steps": [
    {"name": "Build", "run": "echo building $QZ_REPO at $QZ_REVISION on $QZ_BRANCH\nmkdir -p out\ncp src/greeting.txt out/greeting.txt\nwc -c data/generated.txt > out/size.txt\necho the deploy token is $QZ_SECRET_DEPLOY_TOKEN"},
    {"name": "Test", "run": "sh scripts/test.sh"}
  ],
  "junit": ["reports/*.xml"],
  "metrics": ["metrics.json"],
  "artifacts": ["out/**"],
  "timeout_seconds": 300
})";

struct Repository {
  std::vector<pb::Source> sources;
  std::map<std::string, pb::Block> blocks;  // by id
};

Repository build_repository() {
  Repository repo;
  for (const auto& file : sample_files()) {
    store::FileManifest manifest;
    manifest.total_size = file.content.size();
    for (size_t offset = 0; offset < file.content.size() || offset == 0; offset += kChunkSize) {
      std::string piece = file.content.substr(offset, kChunkSize);
      auto bytes = std::as_bytes(std::span(piece.data(), piece.size()));
      store::ChunkRef ref{store::chunk_hash(bytes), offset, static_cast<uint32_t>(piece.size())};
      manifest.chunks.push_back(ref);
      pb::Block block;
      block.set_id(ref.chunk_id.to_hex());
      block.set_size(static_cast<uint32_t>(piece.size()));
      std::string packed(ZSTD_compressBound(piece.size()), '\0');
      size_t n = ZSTD_compress(packed.data(), packed.size(), piece.data(), piece.size(), 3);
      if (!ZSTD_isError(n) && n < piece.size()) {
        packed.resize(n);
        block.set_compression(1);
        block.set_data(packed);
      } else {
        block.set_data(piece);
      }
      repo.blocks[block.id()] = block;
      if (piece.empty()) break;
    }
    auto record = store::encode_manifest(manifest);
    pb::Source source;
    source.set_path(file.path);
    source.set_manifest(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
    source.set_executable(file.executable);
    repo.sources.push_back(source);
  }
  return repo;
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const Repository repo = build_repository();
  std::mutex mutex;
  std::map<std::string, size_t> uploaded;  // path (with its kind) to bytes
  std::atomic<bool> dispatched{false};

  qz::test::ReferenceServer server;
  server.on("Register", [](qz::test::ServerCall& call) {
    call.read_all();
    pb::Credential credential;
    credential.set_token("demo-runner-credential");
    call.write(credential);
    return grpc::Status::OK;
  });
  server.on("Session", [&](qz::test::ServerCall& call) {
    if (!call.read<pb::RunnerReport>()) return grpc::Status::OK;  // the hello
    if (!dispatched.exchange(true)) {
      pb::Dispatch dispatch;
      dispatch.set_lease("demo-lease-1");
      dispatch.set_repo("sample");
      dispatch.set_revision("4f2a9c1");
      dispatch.set_branch("main");
      dispatch.set_job("build");
      dispatch.set_run(1);
      dispatch.set_job_json(kJobJson);
      (*dispatch.mutable_secrets())["DEPLOY_TOKEN"] = "s3cr3t-deploy-token";
      call.write(dispatch);
    }
    while (auto report = call.read<pb::RunnerReport>()) {
      if (!report->log().empty()) {
        std::fputs(report->log().c_str(), stdout);
        std::fflush(stdout);
      }
      if (report->outcome().empty()) continue;
      std::printf("\n=== result of %s ===\n", report->lease().c_str());
      std::printf("outcome:        %s\n", report->outcome().c_str());
      std::printf("bytes:          %llu received, %llu reused\n",
                  static_cast<unsigned long long>(report->bytes_received()),
                  static_cast<unsigned long long>(report->bytes_reused()));
      std::printf("tests:          %u total, %u failed, %u skipped\n", report->tests_total(),
                  report->tests_failed(), report->tests_skipped());
      for (const auto& name : report->failed_tests())
        std::printf("failed test:    %s\n", name.c_str());
      std::map<std::string, double> metrics(report->metric_values().begin(),
                                            report->metric_values().end());
      for (const auto& [name, value] : metrics)
        std::printf("metric:         %s = %g\n", name.c_str(), value);
      {
        std::lock_guard lock(mutex);
        for (const auto& [path, bytes] : uploaded)
          std::printf("uploaded:       %s (%zu bytes)\n", path.c_str(), bytes);
      }
      std::fflush(stdout);
      kill(getpid(), SIGTERM);
      return grpc::Status::OK;
    }
    return grpc::Status::OK;
  });
  server.on("Snapshot", [&](qz::test::ServerCall& call) {
    call.read_all();
    for (const auto& source : repo.sources) call.write(source);
    return grpc::Status::OK;
  });
  server.on("Chunks", [&](qz::test::ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>()) {
      for (const auto& id : request->ids()) {
        auto found = repo.blocks.find(id);
        if (found != repo.blocks.end()) call.write(found->second);
      }
    }
    return grpc::Status::OK;
  });
  server.on("Upload", [&](qz::test::ServerCall& call) {
    std::string current;
    while (auto piece = call.read<pb::Output>()) {
      std::string key = piece->path() + (piece->cache() ? " [cache]" : " [artifact]");
      std::lock_guard lock(mutex);
      uploaded[key] += piece->data().size();
    }
    call.write(pb::Ack());
    return grpc::Status::OK;
  });

  std::printf("%d\n", server.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
}
