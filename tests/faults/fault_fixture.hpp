// The job road under faults: the end-to-end job fixture with a Session plan that can
// dispatch in any session (so a test sees that the session after a fault works), a relay
// that can drop the connection, and the checks every fault test ends with: no job folder
// and no step process left, every chunk in the store reads back, nothing outside the
// home folder changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/job_fixture.hpp"
#include "tests/faults/cut_proxy.hpp"

namespace qz::test {

// Session calls counted from 0 in the order they start. After each hello the plan writes
// that session's dispatches and runs its hook (if any), then reads reports to the end,
// writing the dispatch due after a job's result once that result has arrived.
class SessionPlan {
 public:
  using Hook = std::function<void(ServerCall&)>;
  void dispatch_in(size_t session, pb::Dispatch dispatch);
  void after_hello(size_t session, Hook hook);
  // `before` runs on the server's side just before the dispatch is written.
  void after_result(const std::string& lease, pb::Dispatch dispatch,
                    std::function<void()> before = {});
  Handler handler();

 private:
  std::mutex mutex_;
  std::map<size_t, std::vector<pb::Dispatch>> dispatches_;
  std::map<size_t, Hook> hooks_;
  std::map<std::string, std::pair<pb::Dispatch, std::function<void()>>> after_result_;
  size_t sessions_ = 0;
};

// A handler that acts as `first` on the first call and as `rest` on every later one.
Handler first_call(Handler first, Handler rest);

class FaultTest : public JobRoadTest {
 public:
  FaultTest();
  void TearDown() override;

  // Registers (max_jobs 2, native executor) against `port` and starts `qz-runner run`,
  // with its working folder and TMPDIR inside the test's folder, outside the home.
  void start_runner_at(int port);
  // Starts it through the relay.
  void start_runner_through_proxy() { start_runner_at(proxy.port()); }
  // Kills the runner and returns what it printed; the checks of the home folder that the
  // end of a test makes must have been made before.
  ProcessResult stop_runner();
  // The environment the runner gets.
  ProcessOptions runner_options() const;

  // A job of one step that records its process and a background one, and writes an
  // artifact.
  json recording_job() const;
  // The handler the fixture serves `method` with when nothing goes wrong.
  Handler normal(const std::string& method) const;

  // Waits until `count` Session calls have started.
  void wait_for_sessions(size_t count) { server.wait_for_calls("Session", count); }
  // Fails when any job of the listed leases got a result or a "✗ " line.
  void expect_no_word_from(const std::vector<std::string>& leases) const;
  // Dispatches `lease` in session `session` (already planned) and expects it to pass.
  void expect_passes(const std::string& lease);

  // Every loose chunk file of every store in the home reads back through get_chunk;
  // returns how many there were.
  size_t expect_store_sound() const;
  // The store's temporary folders hold nothing.
  void expect_no_temporary_chunks() const;
  // Every file and folder in the test's folder outside the home and the steps' marks:
  // path, kind, size and content.
  std::map<std::string, std::string> outside_home() const;

  std::shared_ptr<SessionPlan> plan = std::make_shared<SessionPlan>();
  CutProxy proxy{server.port()};
  fs::path outside_cwd = dir / "cwd";
  fs::path outside_tmp = dir / "tmp";
  std::map<std::string, std::string> outside_before;
};

}  // namespace qz::test
