#include "runner/cache_folder.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t GiB = uint64_t(1) << 30;

// Takes the file-permission overrides out of this thread's effective capabilities while
// it lives, so that a read-only folder stops deletions and a folder without search
// permission stops metadata reads also when the tests run as root.
class WithoutPermissionOverrides {
 public:
  WithoutPermissionOverrides() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverrides() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class CacheFolder : public ::testing::Test {
 protected:
  fs::path cache() const { return home_ / "cache"; }
  // A file of `size` bytes (sparse, so sizes of GiB cost no disk) whose last-write time
  // is `age` after a fixed instant; parent folders are created.
  fs::path file(const fs::path& rel, uint64_t size, std::chrono::nanoseconds age) {
    fs::path path = cache() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream{path};
    fs::resize_file(path, size);
    fs::last_write_time(path, base_ + age);
    return path;
  }
  // What remains under the cache folder, as paths relative to it (folders included).
  std::set<std::string> remaining() const {
    std::set<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(cache())) {
      names.insert(e.path().lexically_relative(cache()).string());
    }
    return names;
  }
  // The entries of a folder in the order the operating system lists them.
  static std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }

  test::TempDir dir_;
  fs::path home_ = dir_.path();
  // A whole number of seconds, so that added nanoseconds show the 100 ns rounding.
  fs::file_time_type base_ = fs::file_time_type(
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - 24h)
          .time_since_epoch());
};

TEST(CacheEntryName, OnlyValidText) {
  EXPECT_EQ(cache_entry_name("repo"), "repo");
  EXPECT_EQ(cache_entry_name("d\xc3\xa9p\xc3\xb4t"), "d\xc3\xa9p\xc3\xb4t");
  EXPECT_EQ(cache_entry_name("bad\xff"), std::nullopt);
  EXPECT_EQ(cache_entry_name("\xed\xa0\x80"), std::nullopt);  // a lone surrogate
}

TEST(CacheSizeLimit, GiBWithOverflowToTheLargestValue) {
  EXPECT_EQ(cache_size_limit(0), 0u);
  EXPECT_EQ(cache_size_limit(1), GiB);
  EXPECT_EQ(cache_size_limit((uint64_t(1) << 34) - 1), ((uint64_t(1) << 34) - 1) << 30);
  EXPECT_EQ(cache_size_limit(uint64_t(1) << 34), UINT64_MAX);
  EXPECT_EQ(cache_size_limit(UINT64_MAX), UINT64_MAX);
}

TEST_F(CacheFolder, MissingOrNotAFolder) {
  EXPECT_TRUE(list_cache_entries(home_).empty());
  EXPECT_NO_THROW(prune_cache(home_, 0));
  std::ofstream(cache()) << "a file";
  EXPECT_TRUE(list_cache_entries(home_).empty());
  EXPECT_NO_THROW(prune_cache(home_, 0));
}

TEST_F(CacheFolder, ListsAtMostTheFirstThousandNames) {
  fs::create_directories(cache());
  for (int i = 0; i < 1500; ++i) fs::create_directory(cache() / ("repo" + std::to_string(i)));
  std::vector<std::string> order = listing_order(cache());
  order.resize(1000);
  EXPECT_EQ(list_cache_entries(home_), order);
}

// Files and links are listed like folders; a name that is not text is skipped and does
// not take one of the 1000 places.
TEST_F(CacheFolder, ListingSkipsNamesThatAreNotText) {
  fs::create_directories(cache());
  for (int i = 0; i < 998; ++i) fs::create_directory(cache() / ("repo" + std::to_string(i)));
  std::ofstream(cache() / "plain-file");
  fs::create_symlink(dir_ / "nowhere", cache() / "dangling-link");
  fs::create_directory(cache() / "not-text-\xff");
  fs::create_directory(cache() / "last");  // the 1001st valid name
  std::vector<std::string> order;
  for (auto& name : listing_order(cache())) {
    if (name != "not-text-\xff") order.push_back(name);
  }
  order.resize(1000);
  EXPECT_EQ(list_cache_entries(home_), order);
}

TEST_F(CacheFolder, PrunesOldestFirstDownToTheLimit) {
  struct Case {
    const char* name;
    uint64_t max_cache_gb;
    std::vector<std::tuple<std::string, uint64_t, std::chrono::nanoseconds>> files;
    std::set<std::string> kept_files;
  };
  const std::vector<Case> cases = {
      {"total equal to the limit", 1, {{"r/a", GiB / 2, 1s}, {"r/b", GiB / 2, 2s}}, {"r/a", "r/b"}},
      {"one byte over deletes the oldest only",
       1,
       {{"r/a", GiB / 2, 1s}, {"s/c", 1, 3s}, {"r/b", GiB / 2, 2s}},
       {"r/b", "s/c"}},
      {"oldest first until it fits",
       1,
       {{"r/new", GiB / 2, 9s}, {"r/old", GiB, 1s}, {"s/mid", GiB / 2, 5s}, {"s/x/y", 10, 7s}},
       {"r/new", "s/x/y"}},
      {"2^34 GiB never deletes", uint64_t(1) << 34, {{"r/a", 3 * GiB, 1s}}, {"r/a"}},
      {"0 GiB deletes until the total is 0; newer empty files stay",
       0,
       {{"r/a", 10, 1s}, {"r/empty-old", 0, 2s}, {"s/b", 5, 3s}, {"s/empty-new", 0, 4s}},
       {"s/empty-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache());
    for (const auto& [rel, size, age] : c.files) file(rel, size, age);
    prune_cache(home_, c.max_cache_gb);
    std::set<std::string> kept;
    for (const auto& name : remaining()) {
      if (fs::is_regular_file(cache() / name)) kept.insert(name);
    }
    EXPECT_EQ(kept, c.kept_files);
    // Folders are never deleted, even when they end up empty.
    for (const auto& [rel, size, age] : c.files) {
      EXPECT_TRUE(fs::is_directory(cache() / fs::path(rel).parent_path()));
    }
  }
}

// Equal last-write times keep the walk's order; times less than 100 ns apart count as
// equal.
TEST_F(CacheFolder, EqualTimesGoInWalkOrder) {
  for (const char* name : {"a", "b", "c"}) file(fs::path("r") / name, GiB / 2, 5s);
  std::vector<std::string> order = listing_order(cache() / "r");
  // The first one listed is 50 ns newer, which is the same 100 ns interval.
  fs::last_write_time(cache() / "r" / order[0], base_ + 5s + 50ns);
  prune_cache(home_, 1);
  EXPECT_EQ(remaining(), (std::set<std::string>{"r", "r/" + order[1], "r/" + order[2]}));
}

TEST_F(CacheFolder, SymbolicLinksAreNeitherFollowedNorDeletedNorCounted) {
  test::TempDir outside;
  std::ofstream(outside / "big");
  fs::resize_file(outside / "big", 4 * GiB);
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "folder" / "inner") << "x";
  file("r/a", GiB, 1s);
  fs::create_symlink(outside / "big", cache() / "r" / "to-big");
  fs::create_directory_symlink(outside / "folder", cache() / "r" / "to-folder");
  // Only r/a counts: 1 GiB fits.
  prune_cache(home_, 1);
  EXPECT_TRUE(fs::exists(cache() / "r" / "a"));
  // With nothing allowed, the file goes and the links and their targets stay.
  fs::create_symlink(cache() / "r" / "a", cache() / "r" / "to-a");
  prune_cache(home_, 0);
  EXPECT_EQ(remaining(), (std::set<std::string>{"r", "r/to-a", "r/to-big", "r/to-folder"}));
  EXPECT_EQ(fs::file_size(outside / "big"), 4 * GiB);
  EXPECT_TRUE(fs::exists(outside / "folder" / "inner"));
}

// A file that cannot be deleted keeps its share of the total, and newer files are
// deleted in its place; when nothing can be deleted the pruning still goes through every
// file and succeeds.
TEST_F(CacheFolder, UndeletableFilesAreSkipped) {
  file("locked/oldest", GiB / 2, 1s);
  file("open/f1", GiB / 2, 2s);
  file("open/f2", GiB / 2, 3s);
  file("open/f3", 1, 4s);
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(cache() / "locked", read_only);
  {
    WithoutPermissionOverrides guard;
    prune_cache(home_, 1);
  }
  EXPECT_EQ(remaining(), (std::set<std::string>{"locked", "locked/oldest", "open", "open/f3"}));
  fs::permissions(cache() / "open", read_only);
  {
    WithoutPermissionOverrides guard;
    EXPECT_NO_THROW(prune_cache(home_, 0));
  }
  fs::permissions(cache() / "locked", fs::perms::owner_all);
  fs::permissions(cache() / "open", fs::perms::owner_all);
  EXPECT_EQ(remaining(), (std::set<std::string>{"locked", "locked/oldest", "open", "open/f3"}));
}

// Metadata that cannot be read ends the pruning with an error before anything goes.
TEST_F(CacheFolder, UnreadableMetadataEndsThePruningBeforeAnyDeletion) {
  file("a/old", 10, 1s);
  file("hidden/file", 10, 2s);
  // Listable but not searchable: the name is seen, its metadata cannot be read.
  fs::permissions(cache() / "hidden", fs::perms::owner_read);
  {
    WithoutPermissionOverrides guard;
    EXPECT_THROW(prune_cache(home_, 0), IoError);
  }
  fs::permissions(cache() / "hidden", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(cache() / "a" / "old"));
}

}  // namespace
}  // namespace qz
