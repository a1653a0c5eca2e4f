// Rebuilding a checkout's files: the list order decides which error is reported even
// though many files are rebuilt at once.
#include "runner/job/checkout_files.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "store/chunk_hash.hpp"
#include "store/chunk_store.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using store::Bytes;

class CheckoutFilesTest : public ::testing::Test {
 protected:
  // A file of `n` chunks of `size` bytes each, stored raw; the chunks differ by `seed`.
  CheckoutFile file(const std::string& rel, size_t n = 1, size_t size = 100, char seed = 'a') {
    CheckoutFile f;
    f.target = ws / rel;
    for (size_t i = 0; i < n; ++i) {
      Bytes data(size);
      for (size_t k = 0; k < size; ++k) data[k] = std::byte(seed + i + k % 13);
      store::ObjectId id = store::chunk_hash(data);
      store::put_chunk(store, id, store::ChunkCodec::None, uint32_t(size), data);
      f.manifest.chunks.push_back({id, f.manifest.total_size, uint32_t(size)});
      f.manifest.total_size += size;
    }
    return f;
  }
  // Large files first in the list keep the pool busy while the later entries are met.
  std::vector<CheckoutFile> busy_prefix() {
    if (prefix_.empty()) {
      for (int i = 0; i < 6; ++i)
        prefix_.push_back(file("big/" + std::to_string(i), 24, 1 << 16, char('A' + i)));
      for (int i = 0; i < 200; ++i) prefix_.push_back(file("small/" + std::to_string(i), 1, 50));
    }
    return prefix_;
  }
  std::string failure(const std::vector<CheckoutFile>& files) {
    try {
      checkout_files(store, files);
    } catch (const Error& e) {
      return e.message();
    }
    return "<no error>";
  }

  test::TempDir dir;
  fs::path ws = dir / "source";
  store::ChunkStore store = store::open_store(dir / "store");
  std::vector<CheckoutFile> prefix_;
};

TEST_F(CheckoutFilesTest, RebuildsEveryFileWithItsPermission) {
  auto files = busy_prefix();
  files.push_back(file("empty", 0));
  files.push_back(file("run.sh", 1, 10, 's'));
  files.back().executable = true;
  checkout_files(store, files);
  for (const auto& f : files) {
    ASSERT_TRUE(fs::is_regular_file(f.target)) << f.target;
    EXPECT_EQ(fs::file_size(f.target), f.manifest.total_size) << f.target;
  }
  EXPECT_EQ(test::file_text(ws / "run.sh"), std::string("stuvwxyz{|").substr(0, 10));
  EXPECT_EQ(fs::status(ws / "run.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(ws / "big/0").permissions(), fs::perms(0644));
}

// Each case: the list after the busy prefix, the error expected, and a file that list
// order never reaches (it must not be written). A path below an earlier file fails as
// making its folder fails, as it does one file at a time.
TEST_F(CheckoutFilesTest, ClashesWithinTheListFailAtTheFirstOneInListOrderEveryTime) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
    std::string unwritten;
  };
  std::vector<Case> cases = {
      {{"a", "b", "a", "c"}, "Checkout collision at {ws}/a", "c"},
      {{"d/e", "x", "d", "y"}, "Checkout collision at {ws}/d", "y"},
      {{"d/e", "d/e/f", "d"}, "I/O error: Not a directory (os error 20)", "d"},
      {{"p", "q/r", "p/s", "q"}, "I/O error: Not a directory (os error 20)", "q"},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 15; ++run) {
      fs::remove_all(ws);
      auto files = busy_prefix();
      for (const auto& p : c.paths) files.push_back(file(p, 1, 7, char('k' + files.size() % 9)));
      std::string expected = c.error;
      if (auto at = expected.find("{ws}"); at != std::string::npos)
        expected.replace(at, 4, ws.string());
      ASSERT_EQ(failure(files), expected) << c.paths[0] << " run " << run;
      EXPECT_TRUE(fs::is_regular_file(ws / c.paths[0]));
      EXPECT_EQ(fs::file_size(ws / "big/5"), 24u << 16) << "earlier files are complete";
      EXPECT_FALSE(fs::is_regular_file(ws / c.unwritten)) << c.paths[0];
    }
  }
}

TEST_F(CheckoutFilesTest, SomethingAlreadyAtATargetIsACollision) {
  auto files = busy_prefix();
  files.push_back(file("taken", 3, 10));
  files.push_back(file("later", 1, 10));
  fs::create_directories(ws / "taken");
  EXPECT_EQ(failure(files), "Checkout collision at " + (ws / "taken").string());
  // A link to an existing object counts too.
  fs::remove_all(ws);
  fs::create_directories(ws);
  fs::create_symlink(dir / "store", ws / "taken");
  files = {file("taken", 1, 10)};
  EXPECT_EQ(failure(files), "Checkout collision at " + (ws / "taken").string());
}

TEST_F(CheckoutFilesTest, AnEarlierMissingChunkWinsOverALaterClashAndNothingAfterIsWritten) {
  for (int run = 0; run < 10; ++run) {
    fs::remove_all(ws);
    auto files = busy_prefix();
    CheckoutFile lacking = file("lacking", 3, 10, 'm');
    store::ObjectId absent = store::chunk_hash(Bytes(5, std::byte(1)));
    lacking.manifest.chunks[1].chunk_id = absent;
    files.push_back(lacking);
    files.push_back(file("a", 1, 5));
    files.push_back(file("a", 1, 5));
    EXPECT_EQ(failure(files), "Missing chunk '" + absent.to_hex() +
                                  "' in local cache (network hydration required)");
    EXPECT_FALSE(fs::exists(ws / "lacking"));
    EXPECT_FALSE(fs::exists(ws / "a"));
  }
}

TEST_F(CheckoutFilesTest, ADamagedChunkFailsItsFileAndLeavesTheOthersUnstarted) {
  auto files = busy_prefix();
  CheckoutFile damaged = file("damaged", 1, 40, 'q');
  fs::path loose = store::loose_chunk_path(store, damaged.manifest.chunks[0].chunk_id);
  fs::resize_file(loose, 5);
  files.insert(files.begin(), damaged);
  EXPECT_EQ(failure(files), "Corrupt object: Invalid QZCK chunk header");
  EXPECT_FALSE(fs::exists(ws / "damaged")) << "a single chunk is read before its file is made";
}

}  // namespace
}  // namespace qz
