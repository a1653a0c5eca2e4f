#include "runner/job/contained_file.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "tests/runner/job/workspace_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;

TEST(ContainedFile, InsideIsComparedComponentByComponent) {
  EXPECT_TRUE(lies_inside("/w/a", "/w/a"));
  EXPECT_TRUE(lies_inside("/w/a", "/w/a/b/c"));
  EXPECT_TRUE(lies_inside("/w/a/", "/w/a/b"));
  EXPECT_TRUE(lies_inside("/", "/x"));
  EXPECT_FALSE(lies_inside("/w/a", "/w/ab"));
  EXPECT_FALSE(lies_inside("/w/a", "/w"));
  EXPECT_FALSE(lies_inside("/w/a", "/x/a"));
}

// The one file the walk lists in `dir`.
WorkspaceFile only_file(const fs::path& dir) {
  std::vector<WorkspaceFile> files;
  walk_workspace(dir, [&](const WorkspaceFile& f) { files.push_back(f); });
  EXPECT_EQ(files.size(), 1u);
  return files.at(0);
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ContainedFile, AReportThatResolvesOutsideIsRefused) {
  test::WorkspaceFixture ws;
  fs::path target = test::WorkspaceFixture::write_at(ws.outside() / "TEST-x.xml", "<x/>");
  fs::create_symlink(target, ws.workspace() / "TEST-x.xml");
  fs::path root = platform::canonical_path(ws.workspace());
  EXPECT_EQ(message_of([&] {
              resolve_inside(root, ws.workspace() / "TEST-x.xml", "Report outside workspace");
            }),
            "Report outside workspace");
  EXPECT_EQ(resolve_inside(root, root, "outside"), root);
  // A path that does not resolve is the file system's error.
  EXPECT_NE(message_of([&] {
              resolve_inside(root, ws.workspace() / "nothing", "outside");
            }).find("No such file or directory"),
            std::string::npos);
}

TEST(ContainedFile, ReadsTheListedFileOnlyAndOnlyItsListedSize) {
  test::WorkspaceFixture ws;
  fs::path path = ws.write("r.xml", "12345");
  WorkspaceFile file = only_file(ws.workspace());
  test::WorkspaceFixture::write_at(path, "123456789");  // grew after the walk
  EXPECT_EQ(read_contained_file(path, file, "outside"), "12345");

  // Replaced after the walk by a link or a FIFO: not read, not waited on. The listed file
  // is kept elsewhere, so that no later file can be given its inode number.
  fs::rename(path, ws.workspace().parent_path() / "listed");
  fs::create_symlink(test::WorkspaceFixture::write_at(ws.outside() / "o", "secret"), path);
  EXPECT_EQ(message_of([&] { read_contained_file(path, file, "outside"); }), "outside");
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(message_of([&] { read_contained_file(path, file, "outside"); }), "outside");
  // Or by another regular file.
  fs::remove(path);
  ws.write("r.xml", "other");
  EXPECT_EQ(message_of([&] { read_contained_file(path, file, "outside"); }), "outside");
}

}  // namespace
}  // namespace qz
