// A stand-in build server for scripts/demo: the reference server serving one small sample
// repository and one job. It registers any runner, dispatches the job on the first
// session, serves the revision's files and chunks, takes the uploads, and prints the job
// log as it arrives and then the result. It prints its port on the first line and exits
// once the job's result has arrived (or on SIGTERM / SIGINT).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/reference_server.hpp"
#include "tests/support/sample_repository.hpp"

namespace {

namespace pb = qz::actions::v1;

constexpr size_t kChunkSize = 1 << 20;

// The sample repository: a build script, a test script that writes a JUnit report and a
// metrics file, and one larger file of several chunks.
std::vector<qz::test::SampleFile> sample_files() {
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

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
  qz::test::serve_repository(server,
                             std::make_shared<const qz::test::SampleRepository>(
                                 qz::test::build_sample_repository(sample_files(), kChunkSize)));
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
