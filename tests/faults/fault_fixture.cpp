/*
 * Plays the server's side of a fault test and runs a real runner process against it. SessionPlan
 * gives each session, numbered from 0 in the order the streams open, its dispatches and hook, then
 * answers results with follow-up jobs. FaultTest registers and starts the runner, supplies
 * handlers that behave normally, and checks the reports, the chunk store and the folders outside
 * the home. A session takes its dispatches and hook when its stream opens, so a test must set them
 * before that.
 */
#include "tests/faults/fault_fixture.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "store/chunk_store.hpp"
#include "store/object_id.hpp"

namespace qz::test {

void SessionPlan::dispatch_in(size_t session, pb::Dispatch dispatch) {
  std::lock_guard lock(mutex_);
  dispatches_[session].push_back(std::move(dispatch));
}

void SessionPlan::after_hello(size_t session, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_[session] = std::move(hook);
}

// Keeps one follow-up per lease; a later call for the same lease replaces it.
void SessionPlan::after_result(const std::string& lease, pb::Dispatch dispatch,
                               std::function<void()> before) {
  std::lock_guard lock(mutex_);
  after_result_[lease] = {std::move(dispatch), std::move(before)};
}

Handler SessionPlan::handler() {
  return [this](ServerCall& call) {
    std::vector<pb::Dispatch> dispatches;
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      size_t session = sessions_++;
      dispatches = dispatches_[session];
      hook = hooks_[session];
    }
    if (!call.read<pb::RunnerReport>()) return grpc::Status::OK;  // the hello
    for (const auto& dispatch : dispatches)
      if (!call.write(dispatch)) return grpc::Status::OK;
    // Runs with the dispatches written and no report after the hello read yet, so a hook that
    // waits also holds back the reading of reports.
    if (hook) hook(call);
    while (auto report = call.read<pb::RunnerReport>()) {
      if (report->outcome().empty()) continue;
      std::optional<std::pair<pb::Dispatch, std::function<void()>>> next;
      {
        std::lock_guard lock(mutex_);
        if (auto found = after_result_.find(report->lease()); found != after_result_.end()) {
          // Copied and erased under the lock, so a follow-up is sent once; its function then runs
          // without the lock and may take its time.
          next = found->second;
          after_result_.erase(found);
        }
      }
      if (!next) continue;
      if (next->second) next->second();
      if (!call.write(next->first)) break;
    }
    return grpc::Status::OK;
  };
}

Handler first_call(Handler first, Handler rest) {
  // exchange() returns the old value: false to one caller and true to all others, even when calls
  // come at the same time. The flag is shared, so copies of the handler count together.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [=](ServerCall& call) { return used->exchange(true) ? rest(call) : first(call); };
}

FaultTest::FaultTest() {
  // The plan is shared with the handler, which may still run while the fixture goes.
  server.on("Session", [plan = plan](ServerCall& call) { return plan->handler()(call); });
  server.on("Upload", normal("Upload"));
  fs::create_directories(outside_cwd);
  fs::create_directories(outside_tmp);
  // Taken after the folders above are made, so that they do not count as a change.
  outside_before = outside_home();
}

void FaultTest::TearDown() {
  JobRoadTest::TearDown();
  EXPECT_EQ(outside_home(), outside_before) << "something outside the home changed";
}

ProcessOptions FaultTest::runner_options() const {
  ProcessOptions options;
  options.env["QZ_RUNNER_HOME"] = std::nullopt;
  options.env["QZ_RUNNER_TOKEN"] = std::nullopt;
  options.env["QZ_TLS_CA"] = std::nullopt;
  // The temporary and working folders lie outside the home, so a file the runner leaves in them
  // shows up in TearDown().
  options.env["TMPDIR"] = outside_tmp.string();
  options.cwd = outside_cwd;
  return options;
}

void FaultTest::start_runner_at(int port) {
  auto registered = run_process(
      QZ_RUNNER_EXE,
      {"--home", home.string(), "register", "--server", "http://127.0.0.1:" + std::to_string(port),
       "--token", "registration-token", "--name", "fault-runner", "--labels", "e2e", "--max-jobs",
       "2", "--executor", "native"},
      runner_options());
  // A failed ASSERT leaves only this method, so callers check HasFatalFailure() before they go on.
  ASSERT_EQ(registered.exit_code, 0) << registered.err;
  runner = std::make_unique<BackgroundProcess>(
      QZ_RUNNER_EXE, std::vector<std::string>{"--home", home.string(), "run"}, runner_options());
}

ProcessResult FaultTest::stop_runner() {
  ::kill(runner->pid(), SIGKILL);
  ProcessResult console = runner->finish();
  runner.reset();
  // These texts mark reports of the undefined-behaviour and address sanitizers, so in a build that
  // has them a fault in the runner fails the test.
  EXPECT_EQ(console.err.find("runtime error:"), std::string::npos) << console.err;
  EXPECT_EQ(console.err.find("AddressSanitizer"), std::string::npos) << console.err;
  return console;
}

json FaultTest::recording_job() const {
  return job_of({step("Build", record_pid() + background_sleep() +
                                   "mkdir -p out\ncp src/greeting.txt out/greeting.txt\n")},
                {{"artifacts", {"out/**"}}});
}

Handler FaultTest::normal(const std::string& method) const {
  // A local copy of the pointer, so the handlers hold that and not the fixture, which may go
  // before them.
  auto repository = this->repository;
  if (method == "Snapshot")
    return [repository](ServerCall& call) {
      call.read_all();
      for (const auto& source : repository->sources)
        if (!call.write(source)) break;
      return grpc::Status::OK;
    };
  if (method == "Chunks")
    return [repository](ServerCall& call) {
      while (auto request = call.read<pb::ChunksRequest>())
        for (const auto& id : request->ids())
          if (auto found = repository->blocks.find(id);
              found != repository->blocks.end() && !call.write(found->second))
            return grpc::Status::OK;
      return grpc::Status::OK;
    };
  if (method == "Restore")
    return [](ServerCall& call) {
      call.read_all();
      for (const auto& piece : restored_pieces())
        if (!call.write(piece)) break;
      return grpc::Status::OK;
    };
  if (method == "Upload")
    return [](ServerCall& call) {
      call.read_all();
      call.write(pb::Ack());
      return grpc::Status::OK;
    };
  throw std::invalid_argument("no normal handler for " + method);
}

void FaultTest::expect_no_word_from(const std::vector<std::string>& leases) const {
  for (const auto& report : reports()) {
    for (const auto& lease : leases) {
      if (report.lease() != lease) continue;
      EXPECT_TRUE(report.outcome().empty()) << lease << " got a result: " << report.outcome();
      EXPECT_EQ(report.log().find("✗"), std::string::npos) << lease << ": " << report.log();
    }
  }
}

void FaultTest::expect_passes(const std::string& lease) {
  auto result = wait_for_result(lease);
  EXPECT_EQ(result.outcome(), "passed") << log_of(lease);
}

// Returns how many chunk files were checked. A missing cache folder gives 0 and no failure, so
// callers test for more than 0 to be sure that something was read.
size_t FaultTest::expect_store_sound() const {
  size_t checked = 0;
  std::error_code ec;
  for (const auto& repo : fs::directory_iterator(home / "cache", ec)) {
    store::ChunkStore store = store::open_store(repo.path());
    for (const auto& entry : fs::recursive_directory_iterator(repo.path())) {
      if (entry.path().extension() != ".qzc") continue;
      SCOPED_TRACE(entry.path().string());
      try {
        store::ObjectId id = store::parse_object_id(entry.path().stem().string());
        EXPECT_TRUE(store::has_chunk(store, id));
        store::get_chunk(store, id);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a stored chunk is refused: " << e.what();
      }
      ++checked;
    }
  }
  return checked;
}

void FaultTest::expect_no_temporary_chunks() const {
  std::error_code ec;
  for (const auto& repo : fs::directory_iterator(home / "cache", ec))
    for (const auto& entry : fs::directory_iterator(repo.path() / "tmp", ec))
      ADD_FAILURE() << "a temporary chunk file is left: " << entry.path();
}

// Maps each path below the test's folder to its kind and content, so that comparing two maps shows
// what was added, removed or rewritten.
std::map<std::string, std::string> FaultTest::outside_home() const {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::end(it); ++it) {
    const fs::path& path = it->path();
    if (path == home || path == marks) {
      // Without this the iterator would still go down into the folder that is passed over.
      it.disable_recursion_pending();
      continue;
    }
    std::string what;
    // Tested first, because is_directory() follows a link and would take a link to a folder for
    // the folder.
    if (it->is_symlink()) {
      what = "link " + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      what = "folder";
    } else {
      std::ifstream in(path, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      what = "file " + content.str();
    }
    seen[fs::relative(path, dir.path()).string()] = what;
  }
  return seen;
}

}  // namespace qz::test
