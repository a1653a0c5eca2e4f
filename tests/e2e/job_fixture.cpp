/*
 * Drives a real runner process against an in-process reference server and collects what the server
 * received. The constructor sets up the replies, a test queues its dispatches on the session, and
 * start_runner registers the runner and then launches it. Results, logs and uploads are read back
 * from the server's recorded requests, while step scripts write their process ids to a file under
 * `marks` so that leftovers can be found. TearDown checks for leftovers, stops the processes and
 * searches the requests for secrets.
 */
#include "tests/e2e/job_fixture.hpp"
#include "tests/support/file_text.hpp"

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qz::test {

namespace {

// Single-quoted for sh.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A zombie counts as ended, since it has only its exit status left to collect. The state letter
// stands two characters after the last ')', searched from the end because the command name may
// itself hold parentheses: in "12 (sh) Z 1" the ')' is at 5 and the 'Z' at 7.
bool process_alive(int pid) {
  std::string stat = test::file_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// The secret search in expect_nothing_received_holds covers just the methods named here, so a
// method that is to be searched must be added.
const char* const kMethods[] = {"Register", "Control", "Session", "Snapshot",
                                "Chunks",   "Upload",  "Restore"};

}  // namespace

std::vector<SampleFile> JobRoadTest::sample_files() {
  std::string data;
  // Grows to at least 1.5 MiB (3 << 19 = 1572864 bytes); the text depends only on the line number,
  // so each call gives the same content.
  for (int i = 0; data.size() < (size_t(3) << 19); ++i)
    data += "line " + std::to_string(i) + " of generated sample data\n";
  // Two paths share this content, giving the repository a duplicate file.
  const std::string greeting = "hello from the sample repository\n";
  return {
      {"README.md", "# sample\n"},
      {"src/greeting.txt", greeting},
      {"docs/greeting-copy.txt", greeting},
      {"data/generated.txt", data},
      {"empty.txt", ""},
      {"scripts/report.sh",
       "#!/bin/sh\n"
       "# Writes a JUnit report ($1 failing cases) and a metrics file.\n"
       "mkdir -p reports\n"
       "{\n"
       "  echo '<testsuite name=\"unit\">'\n"
       "  echo '  <testcase classname=\"greeting\" name=\"is_not_empty\"/>'\n"
       "  echo '  <testcase classname=\"data\" name=\"is_large\"><skipped/></testcase>'\n"
       "  i=0\n"
       "  while [ \"$i\" -lt \"${1:-0}\" ]; do\n"
       "    i=$((i + 1))\n"
       "    echo \"  <testcase classname=\\\"broken\\\" "
       "name=\\\"case_$i\\\"><failure/></testcase>\"\n"
       "  done\n"
       "  echo '  <testcase classname=\"greeting\" name=\"ends_with_line_end\"/>'\n"
       "  echo '</testsuite>'\n"
       "} > reports/unit.xml\n"
       "printf '{\"build_seconds\": 1.5, \"files\": 6}' > metrics.json\n",
       true},
  };
}

// Two files in three pieces: the first file stays open until the eof of the second piece, whose
// own path is therefore not meant to name a file. The result is "cached output\n" and "dependency
// output\n".
std::vector<pb::Output> JobRoadTest::restored_pieces() {
  std::vector<pb::Output> pieces(3);
  pieces[0].set_path("restored/cache.txt");
  pieces[0].set_data("cached ");
  pieces[1].set_path("ignored-while-a-file-is-open");
  pieces[1].set_data("output\n");
  pieces[1].set_eof(true);
  pieces[2].set_path("deps/lib/out.txt");
  pieces[2].set_data("dependency output\n");
  pieces[2].set_eof(true);
  return pieces;
}

// Summed from the pieces themselves, so it follows any change to them; now 7 + 7 + 18 = 32.
uint64_t JobRoadTest::restored_bytes() {
  uint64_t total = 0;
  for (const auto& piece : restored_pieces()) total += piece.data().size();
  return total;
}

// The replies are in place before any test can start the runner, whose first call is Register.
JobRoadTest::JobRoadTest()
    : repository(
          std::make_shared<const SampleRepository>(build_sample_repository(sample_files()))) {
  fs::create_directories(marks);
  pb::Credential credential;
  credential.set_token("runner-credential");
  server.reply("Register", credential);
  server.on("Session", session.handler());
  serve_repository(server, repository);
  server.stream_items("Restore", restored_pieces());
}

void JobRoadTest::TearDown() {
  // Checked before anything is killed, as the kills below would hide a step the runner left
  // behind. A test that has already failed may have stopped midway, so leftovers would tell
  // nothing there.
  if (runner && !HasFailure()) {
    EXPECT_TRUE(job_folders().empty()) << "a job folder is left in the home";
    EXPECT_TRUE(live_step_pids().empty()) << "a step process is left";
  }
  if (runner) ::kill(runner->pid(), SIGKILL);
  // Before reading the runner's output to its end: a step left behind may hold it.
  for (int pid : live_step_pids()) ::kill(pid, SIGKILL);
  if (runner) {
    ProcessResult console = runner->finish();
    // A sanitizer build of the runner reports what it finds on its standard error.
    EXPECT_EQ(console.err.find("runtime error:"), std::string::npos) << console.err;
    EXPECT_EQ(console.err.find("AddressSanitizer"), std::string::npos) << console.err;
    if (HasFailure())
      std::cerr << "--- runner stdout ---\n"
                << console.out << "--- runner stderr ---\n"
                << console.err;
  }
  // Comes after the runner has finished, so its last requests are searched as well.
  for (const auto& secret : secrets_given) expect_nothing_received_holds(secret);
}

pb::Dispatch JobRoadTest::make_dispatch(const std::string& lease, const json& job,
                                        const std::string& job_name) {
  pb::Dispatch dispatch;
  dispatch.set_lease(lease);
  dispatch.set_repo(kRepo);
  dispatch.set_revision(kRevision);
  dispatch.set_branch(kBranch);
  dispatch.set_job(job_name);
  dispatch.set_run(7);
  dispatch.set_job_json(job.dump());
  (*dispatch.mutable_secrets())["DEPLOY_TOKEN"] = kSecret;
  // Remembered so that TearDown looks for it in what the server received.
  secrets_given.push_back(kSecret);
  return dispatch;
}

json JobRoadTest::job_of(std::vector<json> steps, json extra) {
  json job = {{"runs-on", {"e2e"}}, {"steps", json::array()}};
  for (auto& step : steps) job["steps"].push_back(std::move(step));
  // Top-level keys in `extra` replace those set above, so an `extra` with "steps" would drop the
  // given steps.
  job.update(extra);
  return job;
}

json JobRoadTest::step(const std::string& name, const std::string& script) {
  // With "set -e" a failing command ends the script instead of being masked by a later one that
  // succeeds.
  return {{"name", name}, {"run", "set -e\n" + script}};
}

std::string JobRoadTest::record_pid() const {
  // $$ is the step's own shell; appending keeps the ids of earlier steps and jobs.
  return "echo $$ >> " + quoted(marks / "pids") + "\n";
}

// Leaves a child that nothing in the script waits for, so it outlives the shell unless the runner
// ends it. $! is the id of that child.
std::string JobRoadTest::background_sleep() const {
  return "sleep 60 &\necho $! >> " + quoted(marks / "pids") + "\n";
}

void JobRoadTest::start_runner() {
  ProcessOptions options;
  options.env["QZ_RUNNER_HOME"] = std::nullopt;
  options.env["QZ_RUNNER_TOKEN"] = std::nullopt;
  options.env["QZ_TLS_CA"] = std::nullopt;
  auto registered = run_process(
      QZ_RUNNER_EXE,
      {"--home", home.string(), "register", "--server",
       "http://127.0.0.1:" + std::to_string(server.port()), "--token", "registration-token",
       "--name", "e2e-runner", "--labels", "e2e", "--max-jobs", "2", "--executor", "native"},
      options);
  // A failed ASSERT returns from this method only, so callers must check HasFatalFailure before
  // they wait on a runner that was never launched.
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  runner = std::make_unique<BackgroundProcess>(
      QZ_RUNNER_EXE, std::vector<std::string>{"--home", home.string(), "run"}, options);
}

std::vector<pb::RunnerReport> JobRoadTest::run_in_turn(const std::vector<pb::Dispatch>& jobs) {
  if (jobs.empty()) return {};
  session.dispatch_at_start(jobs[0]);
  // Each later job is tied to the result of the one before: for jobs A, B, C, A's result releases
  // B and B's releases C. All of it is queued before the runner starts, so no result can come too
  // early.
  for (size_t i = 1; i < jobs.size(); ++i) session.on_result(jobs[i - 1].lease(), {jobs[i]});
  start_runner();
  std::vector<pb::RunnerReport> results;
  if (HasFatalFailure()) return results;
  for (const auto& job : jobs) results.push_back(wait_for_result(job.lease()));
  return results;
}

std::vector<pb::RunnerReport> JobRoadTest::reports() const {
  return server.requests<pb::RunnerReport>("Session");
}

// Returns the first report for the lease that has an outcome; log lines and heartbeats have none
// and are passed over.
pb::RunnerReport JobRoadTest::wait_for_result(const std::string& lease) {
  for (size_t seen = 0;; ++seen) {
    auto all = server.wait_for_requests<pb::RunnerReport>("Session", seen + 1);
    for (; seen < all.size(); ++seen)
      if (all[seen].lease() == lease && !all[seen].outcome().empty()) return all[seen];
    // Undoes the loop's own increment: after three reports `seen` is 3, goes to 2 and back to 3,
    // and the next wait asks for a fourth. Without it one report would be skipped.
    --seen;
  }
}

std::vector<std::string> JobRoadTest::log_messages(const std::string& lease) const {
  std::vector<std::string> out;
  for (const auto& report : reports())
    if (report.lease() == lease && report.outcome().empty() && !report.heartbeat())
      out.push_back(report.log());
  return out;
}

// Joins the messages before replacing, so a footer split over two reports is still matched. The
// step's duration varies from run to run and becomes '#': "Step 2 · 153 ms · " reads "Step 2 · #
// ms · ".
std::string JobRoadTest::log_of(const std::string& lease) const {
  std::string joined;
  for (const auto& text : log_messages(lease)) joined += text;
  static const std::regex footer("(Step [0-9]+ · )[0-9]+( ms · )");
  return std::regex_replace(joined, footer, "$1#$2");
}

// Rebuilds files from the pieces in the order received: a file stays open until its eof piece, and
// a piece for another key before then is a failure. Cached files get a suffix, so one path can
// appear both as cache and as artifact.
std::map<std::string, UploadedFile> JobRoadTest::uploads_of(const std::string& lease) const {
  std::map<std::string, UploadedFile> files;
  UploadedFile* open = nullptr;
  for (const auto& piece : server.requests<pb::Output>("Upload")) {
    if (piece.lease() != lease) continue;
    std::string key = piece.path() + (piece.cache() ? " [cache]" : "");
    // The pointer stays valid as further keys are added, because std::map does not move its
    // elements.
    if (!open) open = &files[key];
    if (open != &files[key]) ADD_FAILURE() << "pieces of two files interleave at " << key;
    open->data += piece.data();
    open->cache = piece.cache();
    ++open->pieces;
    if (piece.eof()) open = nullptr;
  }
  if (open) ADD_FAILURE() << "the last uploaded file has no eof piece";
  return files;
}

// `seen` is the index of the first report to look at; passing the current count ignores older
// heartbeats, which might predate the job.
void JobRoadTest::wait_for_heartbeat_without(const std::string& lease, size_t seen) {
  for (;; ++seen) {
    auto all = server.wait_for_requests<pb::RunnerReport>("Session", seen + 1);
    const auto& report = all[seen];
    if (!report.heartbeat()) continue;
    const auto& running = report.running_leases();
    if (std::find(running.begin(), running.end(), lease) == running.end()) return;
  }
}

std::vector<fs::path> JobRoadTest::job_folders() const {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error code overload gives an empty range when the home cannot be opened, instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(home, ec))
    if (entry.path().filename().string().rfind("job-", 0) == 0) out.push_back(entry.path());
  return out;
}

std::vector<int> JobRoadTest::step_pids() const {
  std::vector<int> pids;
  std::istringstream lines(test::file_text(marks / "pids"));
  for (int pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

std::vector<int> JobRoadTest::live_step_pids() const {
  std::vector<int> live;
  for (int pid : step_pids())
    if (process_alive(pid)) live.push_back(pid);
  return live;
}

// Waits, because the runner cleans up on its own time after a job is cut short.
void JobRoadTest::wait_for_clean_home() {
  wait_until([&] { return job_folders().empty(); }, "the job folders to be deleted");
  wait_until([&] { return live_step_pids().empty(); }, "the step processes to end");
}

bool JobRoadTest::wait_until(const std::function<bool()>& ready, const std::string& what,
                             std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once even with a limit of
  // zero. Running out of time is a non-fatal failure: the test goes on unless it uses the returned
  // false.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited in vain for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void JobRoadTest::expect_nothing_received_holds(const std::string& text) const {
  for (const char* method : kMethods) {
    // Searches the raw requests rather than parsed fields, so the text is found whichever field
    // carries it.
    auto frames = server.requests_raw(method);
    for (size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i].find(text), std::string::npos)
          << method << " request " << i << " holds \"" << text << "\"";
  }
}

}  // namespace qz::test
