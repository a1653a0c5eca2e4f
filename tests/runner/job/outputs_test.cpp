/*
 * Checks collect_outputs, which walks a workspace and lists the files that match the artifact
 * patterns, the cache patterns or both. A file in both sets yields two entries, told apart by the
 * cache flag. The tests build real trees with links, folders and odd names, then look at the
 * listing or at the message that ended it. An unsafe match, a path leading outside or too many
 * entries fails the whole call instead of dropping one file.
 */
#include "runner/job/outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "runner/job/pattern_set.hpp"
#include "tests/runner/job/workspace_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Gives the Error's message, or "(listed)" when the call succeeds, so that both outcomes can be
// compared as text.
std::string listing_error(const fs::path& ws, const PatternSet& artifacts,
                          const PatternSet& cache) {
  try {
    collect_outputs(ws, artifacts, cache);
  } catch (const Error& e) {
    return e.message();
  }
  return "(listed)";
}

TEST(CollectOutputs, EntriesForEachMatchingSetArtifactFirst) {
  test::WorkspaceFixture ws;
  ws.write("dist/app.bin", "a");
  ws.write("dist/lib/core.so", "b");
  ws.write("target/deps.cache", "c");
  ws.write("src/main.c", "d");
  fs::create_directories(ws.workspace() / "empty.bin");  // a folder whose name matches
  fs::create_symlink(ws.workspace() / "dist/app.bin", ws.workspace() / "link.bin");
  test::WorkspaceFixture::write_at(ws.outside() / "far.bin", "x");
  fs::create_directory_symlink(ws.outside(), ws.workspace() / "linked");

  // dist/app.bin is in both sets and must appear twice. The folder empty.bin, the link link.bin
  // and far.bin behind the linked folder also fit "*.bin" but must not appear.
  auto listing = collect_outputs(ws.workspace(), build_pattern_set({"dist/**", "*.bin"}),
                                 build_pattern_set({"target/**", "dist/app.bin"}));
  std::vector<std::tuple<std::string, bool>> seen;
  for (const auto& out : listing) {
    EXPECT_EQ(out.path, ws.workspace() / out.rel_path);
    EXPECT_FALSE(out.executable);
    seen.emplace_back(out.rel_path, out.cache);
  }
  std::sort(seen.begin(), seen.end());  // the walk's order between folders is the system's
  // Sorting puts false before true, which would hide a wrong order within a pair; the loop below
  // therefore checks the unsorted listing.
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool>>{{"dist/app.bin", false},
                                                              {"dist/app.bin", true},
                                                              {"dist/lib/core.so", false},
                                                              {"target/deps.cache", true}}));
  // The two entries of one file are next to each other, the artifact entry first.
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].rel_path == "dist/app.bin" && !listing[i].cache) {
      // ASSERT, not EXPECT, because the next lines would read past the end of the listing.
      ASSERT_LT(i + 1, listing.size());
      EXPECT_EQ(listing[i + 1].rel_path, "dist/app.bin");
      EXPECT_TRUE(listing[i + 1].cache);
    }
  }
  EXPECT_TRUE(collect_outputs(ws.workspace(), PatternSet(), PatternSet()).empty());
}

TEST(CollectOutputs, UnsafeMatchingPathsEndTheListing) {
  test::WorkspaceFixture ws;
  ws.write("src/.git/config", "x");
  ws.write("dist/CON.txt", "x");
  PatternSet none;
  // One file is refused for its .git folder and the other for the device name CON, which counts
  // even with an extension. The calls use different sets, so both the artifact and the cache side
  // are covered.
  EXPECT_EQ(listing_error(ws.workspace(), build_pattern_set({"**/config"}), none), "Unsafe path");
  EXPECT_EQ(listing_error(ws.workspace(), none, build_pattern_set({"dist/*"})), "Unsafe path");
  // Unmatched, the same files are ignored.
  EXPECT_EQ(listing_error(ws.workspace(), build_pattern_set({"*.bin"}), none), "(listed)");
}

TEST(CollectOutputs, AJoinedPathThatResolvesOutsideIsRefused) {
  // A name that is not UTF-8 lists as U+FFFD; a link with that very name then stands
  // where the joined path points.
  test::WorkspaceFixture ws;
  ws.write("out/a\xFF.bin", "real");
  fs::create_symlink(test::WorkspaceFixture::write_at(ws.outside() / "secret", "s"),
                     ws.workspace() / "out/a\xEF\xBF\xBD.bin");
  // The real file is what gets listed, but its joined path names the link, so only resolving that
  // path shows that it ends in the outside folder.
  EXPECT_EQ(listing_error(ws.workspace(), build_pattern_set({"out/*.bin"}), PatternSet()),
            "Output outside workspace");
}

TEST(CollectOutputs, AWorkspaceThatCannotBeResolvedIsAnIoError) {
  test::WorkspaceFixture ws;
  try {
    collect_outputs(ws.workspace() / "gone", build_pattern_set({"**"}), PatternSet());
    FAIL() << "listed a missing workspace";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), std::errc::no_such_file_or_directory);
  }
}

TEST(CollectOutputs, AtMost50000Entries) {
  test::WorkspaceFixture ws;
  fs::create_directories(ws.workspace() / "out");
  // Opening files relative to this descriptor avoids resolving the full path 25000 times.
  int dir = ::open((ws.workspace() / "out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 25000; ++i) {
    int fd = ::openat(dir, ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dir);
  // Each file matches both sets: 25000 files are 50000 entries.
  PatternSet all = build_pattern_set({"out/*"});
  // Exactly 50000 is still accepted.
  EXPECT_EQ(collect_outputs(ws.workspace(), all, all).size(), 50000u);
  ws.write("out/one-more", "");
  // The limit counts entries, not files: 25001 files make 25001 entries with one set but 50002
  // with both.
  EXPECT_EQ(listing_error(ws.workspace(), all, PatternSet()), "(listed)");
  EXPECT_EQ(listing_error(ws.workspace(), all, all), "Too many outputs");
}

}  // namespace
}  // namespace qz
