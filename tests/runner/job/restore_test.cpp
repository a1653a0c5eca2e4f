// Restoring outputs from the reference server's Restore stream into a workspace.
#include "runner/job/restore.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::pb::Output;

// Builds one message of the Restore stream. A file is a run of such pieces, closed by the one with
// eof set.
Output piece(const std::string& path, std::string data, bool eof) {
  Output out;
  out.set_path(path);
  out.set_data(std::move(data));
  out.set_eof(eof);
  out.set_cache(true);
  return out;
}

// Scripts the server's Restore stream and runs restore_outputs against it over a real channel,
// writing into the workspace folder ws. Tests use restore() for the byte count or failure() for
// the error text.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() { fs::create_directories(ws); }
  // The stream must be scripted before the call starts. block_on waits for the whole restore and
  // lets its Error through, which failure() relies on.
  uint64_t restore(const std::vector<Output>& pieces) {
    server.stream_items<Output>("Restore", pieces);
    proto::Dispatch dispatch;
    dispatch.lease = "lease-3";
    return runtime.block_on(
        restore_outputs(proto::ActionsClient(server.channel()), ws, dispatch, work));
  }
  std::string failure(const std::vector<Output>& pieces) {
    try {
      restore(pieces);
    } catch (const Error& e) {
      return e.message();
    }
    return "<no error>";
  }

  // Order matters here: ws is initialised from dir, and members are destroyed in reverse, so
  // runtime and server are gone before dir.
  test::TempDir dir;
  fs::path ws = dir / "source";
  test::ReferenceServer server;
  Runtime runtime{2, 2};
  BlockingWork work;
};

TEST_F(RestoreTest, EmptyStreamRestoresNothing) {
  EXPECT_EQ(restore({}), 0u);
  EXPECT_TRUE(fs::is_empty(ws));
  // The lease set in the dispatch has to reach the server in the request.
  EXPECT_EQ(server.requests<test::pb::RestoreRequest>("Restore").at(0).lease(), "lease-3");
}

TEST_F(RestoreTest, FilesAreWrittenPieceByPieceIntoNewFolders) {
  std::string mib(1048576, 'm');
  // Only the first piece of a file decides its path. The third piece names another one, yet its
  // "+" lands in out/deep/a.bin because that file is still open, and its eof closes it.
  uint64_t count = restore({
      piece("out/deep/a.bin", "", false),
      piece("out/deep/a.bin", mib, false),
      piece("ignored/while/open", "+", true),  // appended to the open file
      piece("empty", "", true),
      piece("b.txt", "bee", true),
  });
  // The result counts data bytes: 1048576 for the block, 1 for "+" and 3 for "bee"; empty pieces
  // add nothing.
  EXPECT_EQ(count, 1048576u + 1 + 3);
  EXPECT_EQ(test::file_text(ws / "out/deep/a.bin"), mib + "+");
  EXPECT_FALSE(fs::exists(ws / "ignored"));
  EXPECT_TRUE(fs::is_regular_file(ws / "empty"));
  EXPECT_EQ(fs::file_size(ws / "empty"), 0u);
  EXPECT_EQ(test::file_text(ws / "b.txt"), "bee");
}

TEST_F(RestoreTest, RefusedStreams) {
  struct Case {
    const char* what;
    std::vector<Output> pieces;
    std::string error;
  };
  // A restore never replaces what already exists, whether it was checked out, is a folder or came
  // from this same stream, as the second "r" shows.
  std::vector<Case> cases = {
      {"checked-out file",
       {piece("src/main.c", "x", true)},
       "Cached output conflicts with source src/main.c"},
      {"a folder", {piece("src", "x", true)}, "Cached output conflicts with source src"},
      {"restored twice",
       {piece("r", "1", true), piece("r", "2", true)},
       "Cached output conflicts with source r"},
      {"no eof", {piece("half", "1", true), piece("open", "2", false)}, "Incomplete cache entry"},
      {"unsafe", {piece("../escape", "x", true)}, "Unsafe path"},
      {"unsafe git", {piece(".git/hooks/pre-commit", "x", true)}, "Unsafe path"},
  };
  for (const auto& c : cases) {
    // Rows leave files behind, such as "half", so each starts from a fresh tree holding only
    // src/main.c.
    fs::remove_all(ws);
    fs::create_directories(ws / "src");
    std::ofstream(ws / "src/main.c") << "int main;";
    EXPECT_EQ(failure(c.pieces), c.error) << c.what;
    EXPECT_EQ(test::file_text(ws / "src/main.c"), "int main;") << c.what;
    // "../escape" taken from ws, which is dir/source, would land exactly here.
    EXPECT_FALSE(fs::exists(dir / "escape"));
    if (std::string(c.what) == "no eof")
      EXPECT_EQ(test::file_text(ws / "half"), "1") << "files before the failure stay";
  }
}

TEST_F(RestoreTest, AServerErrorEndsTheRestore) {
  // One complete file arrives before the failing status, so the error must surface even though
  // every piece was good.
  server.stream_items<Output>("Restore", {piece("a", "1", true)},
                              grpc::Status(grpc::StatusCode::NOT_FOUND, "no such cache"));
  proto::Dispatch dispatch;
  try {
    runtime.block_on(restore_outputs(proto::ActionsClient(server.channel()), ws, dispatch, work));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Searched for, not compared whole, so text around the server's message does not matter.
    EXPECT_NE(e.message().find("no such cache"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace qz
