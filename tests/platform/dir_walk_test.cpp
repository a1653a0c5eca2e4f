/*
 * Builds small trees in a temporary folder and checks what walk_files reports about them against
 * list_folder, lstat and stat. Most tests go through walk_names, which turns a walk into a list of
 * relative paths in visit order, so that one comparison covers both the choice of files and their
 * order. The others pass a visitor of their own, to look at the fields of each file or at how a
 * walk ends early: with an Error that names the folder, or with whatever the visitor threw.
 */
#include "platform/dir_walk.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "platform/file.hpp"
#include "tests/support/run_process.hpp"

namespace qz::platform {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a tree can be given as a plain list of file paths. The stream
// is a temporary, so the file is closed and has its final size on return.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The names are left unsorted, so that a comparison also checks the order. An exception of the
// walk passes through and the names gathered so far are lost.
std::vector<std::string> walk_names(const fs::path& root) {
  std::vector<std::string> names;
  walk_files(root, [&](const WalkedFile& f) { names.push_back(f.relative.string()); });
  return names;
}

// The order the walk must give: pre-order, each folder as the system lists it.
void expected_order(const fs::path& root, const fs::path& rel, std::vector<std::string>& out) {
  // The order within a folder is the file system's own, so it can't be written down as a constant.
  // The test relies only on two listings of an unchanged folder agreeing.
  for (const auto& entry : list_folder(root / rel)) {
    struct stat st {};
    // With lstat a link is neither a folder nor a regular file, so it drops out below. A failed
    // ASSERT returns from this level of the recursion only.
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    fs::path child = rel / entry.filename();
    // A folder's files land where its entry stands in the listing: if that is b.txt, a, e.txt,
    // everything below a comes between the other two.
    if (S_ISDIR(st.st_mode)) expected_order(root, child, out);
    if (S_ISREG(st.st_mode)) out.push_back(child.string());
  }
}

TEST(DirWalk, DepthFirstInListingOrderWithSizesAndIds) {
  test::TempDir dir;
  for (const char* name : {"b.txt", "a/x.txt", "a/y/z.txt", "c/d.txt", "a/w.txt", "e.txt"}) {
    write(dir / "root" / name, name);
  }
  // Adds no name to the walk: the count stays at six, one for each file written above.
  fs::create_directories(dir / "root/empty");
  std::vector<std::string> expected;
  expected_order(dir / "root", "", expected);
  EXPECT_EQ(walk_names(dir / "root"), expected);
  EXPECT_EQ(expected.size(), 6u);

  walk_files(dir / "root", [&](const WalkedFile& f) {
    EXPECT_EQ(f.path, dir / "root" / f.relative);
    EXPECT_EQ(f.size, f.relative.string().size());  // each file holds its own name
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    // The device and inode numbers together identify a file; an inode number alone is unique only
    // within one file system.
    EXPECT_EQ(f.id, (FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}));
  });
}

// All the entries but the link to a folder end in .xml, so only their type can keep them out of
// the result.
TEST(DirWalk, OnlyRegularFilesAndNoLinksFollowed) {
  test::TempDir dir;
  write(dir / "outside/secret.xml", "<x/>");
  write(dir / "root/real.xml", "<x/>");
  fs::create_symlink(dir / "outside/secret.xml", dir / "root/file-link.xml");
  fs::create_directory_symlink(dir / "outside", dir / "root/folder-link");
  // Following this link would fail with ENOENT; the walk must pass it by without an error.
  fs::create_symlink(dir / "missing", dir / "root/dangling.xml");
  ASSERT_EQ(::mkfifo((dir / "root/fifo.xml").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "root/sock.xml").string();
  // The strict comparison leaves room for the final null: copy() writes none, but the address was
  // zeroed.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  // Binding creates the socket's entry in the folder, and the entry stays after the descriptor is
  // closed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  // A device node needs the right to make one; without it the rest still holds.
  ::mknod((dir / "root/zero.xml").c_str(), S_IFCHR | 0600, makedev(1, 5));

  EXPECT_EQ(walk_names(dir / "root"), std::vector<std::string>{"real.xml"});
}

// Links are skipped below the root, not at the path the caller gives; names stay relative to that
// path.
TEST(DirWalk, TheRootItselfMayBeALink) {
  test::TempDir dir;
  write(dir / "real/a.txt", "a");
  fs::create_directory_symlink(dir / "real", dir / "root");
  EXPECT_EQ(walk_names(dir / "root"), std::vector<std::string>{"a.txt"});
}

TEST(DirWalk, FolderErrorsNameTheFolder) {
  test::TempDir dir;
  try {
    walk_names(dir / "missing");
    FAIL() << "walked a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "IO error for operation on " + (dir / "missing").string() +
                               ": No such file or directory (os error 2)");
  }
  // A root that is a plain file is an error, not a walk of one file.
  write(dir / "plain", "x");
  EXPECT_THROW(walk_names(dir / "plain"), Error);
}

// Removes a tree whose paths are too long to name whole.
void remove_deep(int parent, const char* name) {
  // Each name is opened relative to its parent's descriptor, so the system never sees a long path.
  // A plain file fails O_DIRECTORY, which skips the recursion, and the second unlinkat removes it.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    // Only children with these two names are removed, and they must go first: AT_REMOVEDIR takes
    // empty folders only.
    for (const char* child : {"d", "f"}) remove_deep(fd, child);
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
  ::unlinkat(parent, name, 0);
}

TEST(DirWalk, AFolderThatCannotBeOpenedEndsTheWalk) {
  // Tests run with every file right, so the unreadable folder is one whose path is longer
  // than the system will open.
  test::TempDir dir;
  write(dir / "root/first.txt", "1");
  int fd = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // One name of 250 bytes is within the usual limit of 255, but with its slash each level adds
  // 251. Sixteen levels make 4016 and the seventeenth 4267, past Linux's limit of 4096 for a path,
  // so twenty are enough wherever the temporary folder is.
  std::string long_name(250, 'n');
  std::string relative;
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0700), 0);
    int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    relative += "/" + long_name;
  }
  ::close(fd);
  std::vector<std::string> seen;
  try {
    walk_files(dir / "root", [&](const WalkedFile& f) { seen.push_back(f.relative.string()); });
    ADD_FAILURE() << "walked a folder too deep to open";
  } catch (const Error& e) {
    // Which level fails depends on the length of the temporary folder's own path, so only the
    // start of the name is compared.
    EXPECT_EQ(e.message().rfind("IO error for operation on " + (dir / "root").string() + "/n", 0),
              0u)
        << e.message();
    EXPECT_NE(e.message().find(": File name too long (os error 36)"), std::string::npos);
  }
  // Rename the chain to short names so that it can be removed.
  int root = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY);
  // A duplicate, because the loop closes its descriptor at every step while root is still needed
  // for the removal.
  int at = ::dup(root);
  // Goes from the top down: each folder is renamed within its open parent and then entered as "d",
  // the name remove_deep looks for.
  for (int depth = 0; depth < 20; ++depth) {
    ::renameat(at, long_name.c_str(), at, "d");
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  ::close(at);
  remove_deep(root, "d");
  ::close(root);
}

TEST(DirWalk, AnErrorOfTheVisitorPassesThrough) {
  test::TempDir dir;
  write(dir / "root/a", "a");
  write(dir / "root/b", "b");
  int visits = 0;
  EXPECT_THROW(walk_files(dir / "root",
                          [&](const WalkedFile&) {
                            ++visits;
                            throw std::runtime_error("stop");
                          }),
               std::runtime_error);
  // Either file may be listed first, but the second must not be visited after the throw.
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace qz::platform
