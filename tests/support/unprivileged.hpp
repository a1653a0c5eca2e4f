// Permission failures do not happen to root: a test of one begins with
//   if (qz::test::rerun_unprivileged()) return;
// Run as root, that runs the same test again in a child process as the user "nobody" and
// reports the child's failures as its own; run by anyone else it returns false and the
// test goes on in this process.
#pragma once

namespace qz::test {

bool rerun_unprivileged();

}  // namespace qz::test
