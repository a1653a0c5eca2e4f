// The session's end when the server sends a message over the 4 MiB limit: the runner's
// own status and text, and the dispatch before it still counts.
#include <gtest/gtest.h>

#include "tests/runner/session_fixture.hpp"

namespace qz::test {
namespace {

TEST_F(SessionTest, DispatchOverTheMessageLimitEndsTheSessionWithItsLength) {
  server.on("Session", [](ServerCall& call) {
    call.read_raw();  // the hello
    pb::Dispatch small;
    small.set_lease("small");
    small.set_job("forever");
    call.write(small);
    pb::Dispatch big;
    big.set_lease("big");
    big.set_job_json(
        std::string(4 * 1024 * 1024, 'x'));  // with its keys and lengths: 4194314 bytes
    call.write(big);
    call.wait_cancelled();
    return grpc::Status::OK;
  });
  start();
  EXPECT_EQ(finish(),
            "code: 'Operation was attempted past the valid range', message: \"Error, decoded "
            "message length too large: found 4194314 bytes, the limit is: 4194304 bytes\"");
  jobs.wait_aborted(1);
  EXPECT_EQ(jobs.started(), std::vector<std::string>{"small"});
}

}  // namespace
}  // namespace qz::test
