// A job's secrets reach its steps, and whatever the steps print, however it is cut into
// writes, the server never receives a secret value: not in the log, not in the headers,
// not in the error line, not in the result. (The fixture also checks every request of
// every method after each test of this folder.)
#include "tests/e2e/job_fixture.hpp"

namespace qz::test {
namespace {

using JobSecrets = JobRoadTest;

constexpr const char* kOther = "0ther-Passw0rd";

TEST_F(JobSecrets, NoSecretValueReachesTheServer) {
  json job = job_of(
      {step(std::string("Use ") + kSecret,
            "echo \"$QZ_SECRET_DEPLOY_TOKEN\"\n"
            "echo \"to stderr: $QZ_SECRET_OTHER\" >&2\n"
            // One value cut into two writes, then the environment, then the value at the
            // start of a line too long to send: far past one read beyond the limit, so
            // that however the reads fall a part of it is redacted.
            "printf '%s' \"${QZ_SECRET_DEPLOY_TOKEN%?????}\"\n"
            "printf '%s\\n' \"${QZ_SECRET_DEPLOY_TOKEN#??????????????}\"\n"
            "env | grep QZ_SECRET_ | sort\n"
            "printf '%s' \"$QZ_SECRET_OTHER\"; head -c 100000 /dev/zero | tr '\\0' a; echo\n"
            "printf 'no line end: %s' \"$QZ_SECRET_OTHER\"\n"),
       // The metrics reader's error quotes the value it refused.
       step("Metrics", "printf '{\"leak\": \"%s\"}' \"$QZ_SECRET_DEPLOY_TOKEN\" > metrics.json\n")},
      {{"metrics", {"metrics.json"}}});
  auto dispatch = make_dispatch("lease-secret", job, std::string("deploy-") + kSecret);
  dispatch.set_branch(std::string("release/") + kOther);
  (*dispatch.mutable_secrets())["OTHER"] = kOther;
  secrets_given.push_back(kOther);
  auto results = run_in_turn({dispatch});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome(), "failed");

  std::string log = log_of("lease-secret");
  EXPECT_EQ(log.rfind("\n▶ deploy-*** · release/*** @ 4f2a9c1\n", 0), 0u) << log;
  for (const std::string line : {"\n▶ Step 1 · Use *** \n", "***\n", "to stderr: ***\n",
                                 "QZ_SECRET_DEPLOY_TOKEN=***\nQZ_SECRET_OTHER=***\n",
                                 "[long line redacted]\n", "no line end: ***"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_NE(log.find("\n✗ "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "not even a cut piece";
}

// The reports the steps write travel in the result: a failing test and a metric named
// after a secret.
TEST_F(JobSecrets, ReportsNamedAfterASecretDoNotCarryItToTheServer) {
  json job =
      job_of({step("Report",
                   "mkdir -p reports\n"
                   "printf '<testsuite><testcase classname=\"c\" name=\"%s\"><failure/>"
                   "</testcase></testsuite>' \"$QZ_SECRET_DEPLOY_TOKEN\" > reports/unit.xml\n"
                   "printf '{\"%s\": 1}' \"$QZ_SECRET_DEPLOY_TOKEN\" > metrics.json\n")},
             {{"junit", {"reports/*.xml"}}, {"metrics", {"metrics.json"}}});
  auto results = run_in_turn({make_dispatch("lease-names", job)});
  ASSERT_EQ(results.size(), 1u);
  const auto& result = results[0];
  EXPECT_EQ(result.outcome(), "failed");
  EXPECT_EQ(result.tests_failed(), 1u);
  EXPECT_EQ(result.failed_tests_size(), 1);
  EXPECT_EQ(result.metric_values_size(), 1);
  for (const auto& name : result.failed_tests())
    EXPECT_EQ(name.find(kSecret), std::string::npos) << "failing test " << name;
  for (const auto& [name, value] : result.metric_values())
    EXPECT_EQ(name.find(kSecret), std::string::npos) << "metric " << name;
}

}  // namespace
}  // namespace qz::test
