// Jobs cut short by the server: a cancelling dispatch, or the end of the session. Neither
// sends an error line or a result; both leave no job folder and no step process.
#include "tests/e2e/job_fixture.hpp"

namespace qz::test {
namespace {

using JobAbort = JobRoadTest;

json waiting_job(const JobRoadTest& test) {
  return JobRoadTest::job_of(
      {JobRoadTest::step("Wait",
                         test.record_pid() + test.background_sleep() + "echo ready\nsleep 60\n")},
      {{"junit", {"reports/*.xml"}}, {"artifacts", {"**"}}});
}

void expect_nothing_after_ready(const JobRoadTest& test, const std::vector<pb::RunnerReport>& all,
                                const std::string& lease, const std::string& log) {
  for (const auto& report : all)
    EXPECT_FALSE(report.lease() == lease && !report.outcome().empty()) << "a result was sent";
  const std::string tail = "\n▶ Step 1 · Wait \nready\n";
  EXPECT_TRUE(log.size() > tail.size() && log.substr(log.size() - tail.size()) == tail) << log;
  EXPECT_EQ(test.step_pids().size(), 2u);
}

TEST_F(JobAbort, CancelledJobSendsNothingMoreAndLeavesNothingBehind) {
  pb::Dispatch cancel;
  cancel.set_lease("lease-cancel");
  cancel.set_cancel(true);
  session.dispatch_at_start(make_dispatch("lease-cancel", waiting_job(*this)));
  session.on_log("lease-cancel", "ready\n", {cancel});
  start_runner();
  ASSERT_FALSE(HasFatalFailure());
  wait_until([&] { return step_pids().size() == 2; }, "the step to start");
  wait_for_clean_home();
  wait_for_heartbeat_without("lease-cancel", reports().size());
  expect_nothing_after_ready(*this, reports(), "lease-cancel", log_of("lease-cancel"));
  EXPECT_EQ(server.calls("Upload"), 0u);
  EXPECT_EQ(server.calls("Session"), 1u) << "a cancel does not end the session";
}

TEST_F(JobAbort, CancelWhileTheServerStreamsAbandonsTheCall) {
  // Restore sends half a file and then waits until the runner gives the call up; the
  // cancel goes out only once the call has reached the server.
  pb::Dispatch cancel;
  cancel.set_lease("lease-restore");
  cancel.set_cancel(true);
  server.on("Restore", [this, cancel](ServerCall& call) {
    call.read_all();
    pb::Output piece;
    piece.set_path("restored/half.txt");
    piece.set_data("half of a file");
    call.write(piece);
    session.on_next_report({cancel});
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  session.dispatch_at_start(
      make_dispatch("lease-restore", job_of({step("Never", "touch " + (marks / "ran").string())})));
  start_runner();
  ASSERT_FALSE(HasFatalFailure());
  server.wait_for_cancelled("Restore", 1);
  wait_for_clean_home();
  wait_for_heartbeat_without("lease-restore", reports().size());
  for (const auto& report : reports())
    EXPECT_FALSE(report.lease() == "lease-restore" && !report.outcome().empty());
  std::string log = log_of("lease-restore");
  EXPECT_EQ(log.find("Restored"), std::string::npos) << log;
  EXPECT_EQ(log.find("✗"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(marks / "ran"));
}

TEST_F(JobAbort, SessionEndingMidJobSendsNothingMoreAndLeavesNothingBehind) {
  session.dispatch_at_start(make_dispatch("lease-cut", waiting_job(*this)));
  session.on_log("lease-cut", "ready\n", {std::nullopt, true});
  start_runner();
  ASSERT_FALSE(HasFatalFailure());
  wait_for_clean_home();
  // The next session's hello: the first session and its queue are gone for good; that
  // session's first heartbeat comes at once and runs no job.
  auto is_hello = [](const pb::RunnerReport& r) { return !r.capabilities().empty(); };
  wait_until(
      [&] {
        auto all = reports();
        return std::count_if(all.begin(), all.end(), is_hello) == 2;
      },
      "the next session's hello");
  auto all = reports();
  expect_nothing_after_ready(*this, all, "lease-cut", log_of("lease-cut"));
  size_t second_hello = std::find_if(all.rbegin(), all.rend(), is_hello).base() - all.begin();
  for (size_t seen = second_hello;; ++seen) {
    auto next = server.wait_for_requests<pb::RunnerReport>("Session", seen + 1)[seen];
    if (!next.heartbeat()) continue;
    EXPECT_EQ(next.running_leases_size(), 0);
    break;
  }
  EXPECT_EQ(server.calls("Snapshot"), 1u) << "the job is not started again";
  EXPECT_EQ(server.calls("Upload"), 0u);
}

}  // namespace
}  // namespace qz::test
