// One runner, started as the real executable in a temporary home and registered against
// the reference server, which serves a sample repository (Snapshot, Chunks), restores two
// files for every job (Restore), takes uploads (Upload) and plays the Session through a
// SessionScript. Steps run through the stand-in powershell.exe, first on the runner's
// PATH. Every job gets a secret; after each test nothing the server received may hold it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/session_script.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/sample_repository.hpp"
#include "tests/support/stand_ins.hpp"

namespace qz::test {

namespace fs = std::filesystem;
using nlohmann::json;

// What one file uploaded by one job looked like on the wire.
struct UploadedFile {
  std::string data;
  bool cache = false;
  size_t pieces = 0;
  bool eof_only_on_last = true;
};

class JobRoadTest : public ::testing::Test {
 public:
  static constexpr const char* kRepo = "sample";
  static constexpr const char* kRevision = "4f2a9c1";
  static constexpr const char* kBranch = "main";
  static constexpr const char* kSecret = "s3cr3t-Deploy-Value";

  JobRoadTest();
  void TearDown() override;

  // The sample repository's files (one of several chunks, one empty, one twice with the
  // same content, one executable script) and the restored files of every job.
  static std::vector<SampleFile> sample_files();
  static std::vector<pb::Output> restored_pieces();
  static uint64_t restored_bytes();

  // A dispatch of `job` (a job definition) for the sample repository with the secret
  // DEPLOY_TOKEN.
  pb::Dispatch make_dispatch(const std::string& lease, const json& job,
                             const std::string& job_name = "build");
  // A job definition of `steps` with `extra` keys added.
  static json job_of(std::vector<json> steps, json extra = json::object());
  // A step whose script stops at its first failing command.
  static json step(const std::string& name, const std::string& script);
  // Script lines: record the step's process id; start a background sleep and record its
  // id too. Recorded processes must all be gone once a job has ended.
  std::string record_pid() const;
  std::string background_sleep() const;

  // Registers the runner (max_jobs 2, native executor) and starts `qz-runner run`.
  void start_runner();

  // Dispatches the jobs one after the other (each once the previous one's result has
  // arrived) on a runner started here, and returns their results in order.
  std::vector<pb::RunnerReport> run_in_turn(const std::vector<pb::Dispatch>& jobs);

  // All reports the server received on Session so far, over every session.
  std::vector<pb::RunnerReport> reports() const;
  // Waits for the result of `lease` and returns it.
  pb::RunnerReport wait_for_result(const std::string& lease);
  // The log messages of `lease` so far, in arrival order.
  std::vector<std::string> log_messages(const std::string& lease) const;
  // Those messages joined, each step footer's milliseconds shown as "#".
  std::string log_of(const std::string& lease) const;
  // The files uploaded for `lease`, by path (a cache file with " [cache]" appended).
  std::map<std::string, UploadedFile> uploads_of(const std::string& lease) const;
  // Waits for a heartbeat that comes after the first `seen` reports and does not list
  // `lease` as running. Anything that job queued before it ended arrived before that.
  void wait_for_heartbeat_without(const std::string& lease, size_t seen);

  // The job folders ("job-*") in the home folder now.
  std::vector<fs::path> job_folders() const;
  // Process ids the steps recorded, and whether one of them still runs.
  std::vector<int> step_pids() const;
  std::vector<int> live_step_pids() const;
  // Waits until no job folder is left and no recorded step process is alive.
  void wait_for_clean_home();
  // Polls `ready` until it holds; fails the test after `limit`.
  static bool wait_until(const std::function<bool()>& ready, const std::string& what,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Fails when any request the server received, of any method, holds `text`.
  void expect_nothing_received_holds(const std::string& text) const;

  StandIns stand_ins;     // powershell.exe first on PATH, for the runner too
  SessionScript session;  // outlives the server's handler threads, which use it
  ReferenceServer server;
  TempDir dir;
  fs::path home = dir / "home";
  fs::path marks = dir / "marks";  // outside the home: where steps leave traces
  std::shared_ptr<const SampleRepository> repository;
  std::vector<std::string> secrets_given;
  std::unique_ptr<BackgroundProcess> runner;
};

}  // namespace qz::test
