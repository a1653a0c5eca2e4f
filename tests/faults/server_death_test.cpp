// The server process killed at each stage of a job, every stream left open: the runner's
// session ends with the connection's error, the job is aborted (its folder and step
// processes go), and the runner's next session, with a server reachable at the same
// address again, runs a job to its end.
#include <signal.h>

#include <fstream>

#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

class ServerDeath : public FaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerDeath, AbortsTheJobAndTheNextSessionRunsOne) {
  const std::string stage = GetParam();
  json first = recording_job();
  if (stage == "steps")
    first["steps"][0]["run"] = first["steps"][0]["run"].get<std::string>() + "touch '" +
                               (marks / "ready").string() + "'\nsleep 60\n";
  const fs::path port_file = dir / "port";
  BackgroundProcess dying(QZ_DYING_JOB_SERVER_EXE,
                          {port_file.string(), stage, first.dump(), (marks / "ready").string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(port_file); }, "the dying server's port"));
  int port = 0;
  std::ifstream(port_file) >> port;
  fs::remove(port_file);
  proxy.set_upstream(port);
  plan->dispatch_in(0, make_dispatch("second", recording_job()));
  start_runner_through_proxy();
  ASSERT_FALSE(HasFatalFailure());

  ProcessResult died = dying.finish();
  EXPECT_EQ(died.exit_code, 128 + SIGKILL) << died.err;
  proxy.set_upstream(server.port());
  // The relayed connections of the dead server end as its sockets close.
  expect_passes("second");
  wait_for_clean_home();
  EXPECT_EQ(server.calls("Session"), 1u);
  // Steps ran only where the server died during them or after them.
  EXPECT_EQ(step_pids().size(), stage == "steps" || stage == "upload" ? 4u : 2u);
  EXPECT_GT(expect_store_sound(), 0u);
  ProcessResult console = stop_runner();
  EXPECT_NE(console.err.find("Session ended: "), std::string::npos) << console.err;
}

INSTANTIATE_TEST_SUITE_P(EveryStage, ServerDeath,
                         ::testing::Values("steps", "snapshot", "chunks", "restore", "upload"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qz::test
