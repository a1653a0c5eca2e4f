// update: the digest check, the replaced executable and its backup, and what each failing
// step leaves on disk, with failures put into single file operations.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/os_error.hpp"
#include "runner/service/self_update.hpp"
#include "store/blake3_tree.hpp"
#include "store/object_id.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// reader sees the whole text. An existing file is truncated first.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Computes the hex digest from the text itself, so a test that changes its file content needs no
// new constant.
std::string digest_of(const std::string& text) {
  store::ObjectId id;
  id.bytes = store::blake3_tree_hash(
      {}, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return id.to_hex();
}

uint32_t mode_of(const fs::path& path) {
  // Zeroed so that a failed stat, which is recorded without ending the test, yields mode 0 and not
  // leftover memory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
  // type.
  return st.st_mode & 07777;
}

// Returns a set so that the result does not depend on directory order. Comparing it whole also
// catches a file left behind under an unexpected name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The platform's file operations, with the executable in a folder of the test's and one
// chosen operation failing.
class FailingFiles : public UpdateFiles {
 public:
  explicit FailingFiles(fs::path executable) : executable_(std::move(executable)) {}

  // Fails the `nth` call (from 1) of operation `op`.
  void fail(std::string op, int nth = 1) {
    // The call count is not reset here, so choose the failure before the object is handed to an
    // update.
    op_ = std::move(op);
    nth_ = nth;
  }

  std::vector<std::byte> read_file(const fs::path& path) override {
    check("read_file");
    return UpdateFiles::read_file(path);
  }
  fs::path executable_path() override {
    check("executable_path");
    return executable_;
  }
  platform::File create_new(const fs::path& path) override {
    check("create_new");
    return UpdateFiles::create_new(path);
  }
  void write_all(platform::File& file, std::span<const std::byte> data) override {
    check("write_all");
    UpdateFiles::write_all(file, data);
  }
  platform::FileAttributes file_attributes(const fs::path& path) override {
    check("file_attributes");
    return UpdateFiles::file_attributes(path);
  }
  void set_file_attributes(platform::File& file, platform::FileAttributes a) override {
    check("set_file_attributes");
    UpdateFiles::set_file_attributes(file, a);
  }
  void flush(platform::File& file) override {
    check("flush");
    UpdateFiles::flush(file);
  }
  void hard_link(const fs::path& target, const fs::path& link) override {
    check("hard_link");
    UpdateFiles::hard_link(target, link);
  }
  void replace_file(const fs::path& from, const fs::path& to) override {
    check("replace_file");
    UpdateFiles::replace_file(from, to);
  }
  void remove_file(const fs::path& path) override {
    check("remove_file");
    UpdateFiles::remove_file(path);
  }

 private:
  // Runs before the real operation, so the failing call changes nothing on disk. Only calls of the
  // chosen operation are counted: after fail("replace_file", 2) the first replace_file goes
  // through, the second throws, and a third would go through again, because the count must equal
  // nth_ exactly.
  void check(const std::string& op) {
    if (op == op_ && ++calls_ == nth_) throw IoError(EIO);
  }
  fs::path executable_;
  std::string op_;
  // With no fail() call, op_ is empty and matches no operation name, so everything passes through
  // to the platform.
  int nth_ = 0;
  int calls_ = 0;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    fs::create_directories(bin);
    write_text(exe, "old executable");
    // An uncommon mode, so that a new file with default permissions would not pass for one that
    // took over the old attributes.
    fs::permissions(exe, fs::perms(0751));
    // Kept outside bin, so the folder listings there show only what the update itself made.
    write_text(dir / "new.bin", "new executable");
  }
  // The message of the update's error, or "" for success.
  std::string update(const std::string& digest, FailingFiles& files) {
    // Only the project's Error becomes text. Another exception type leaves this method and fails
    // the test.
    try {
      self_update(dir / "new.bin", digest, files);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path exe = bin / "qz-runner.exe";
  fs::path backup = bin / "qz-runner.previous.exe";
  std::string digest = digest_of("new executable");
};

TEST_F(SelfUpdateTest, ReplacesTheExecutableAndKeepsTheOldOneAsBackup) {
  FailingFiles files(exe);
  EXPECT_EQ(update(digest, files), "");
  EXPECT_EQ(test::file_text(exe), "new executable");
  EXPECT_EQ(mode_of(exe), 0751u) << "the old file's attributes";
  EXPECT_EQ(test::file_text(backup), "old executable");
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"qz-runner.exe", "qz-runner.previous.exe"}));

  // A second update replaces the backup with the executable of the first.
  write_text(dir / "new.bin", "third executable");
  // The fixture's digest belongs to "new executable", so the changed file needs one of its own.
  EXPECT_EQ(update(digest_of("third executable"), files), "");
  EXPECT_EQ(test::file_text(exe), "third executable");
  EXPECT_EQ(test::file_text(backup), "new executable");
  EXPECT_EQ(names_in(bin).size(), 2u);
}

TEST_F(SelfUpdateTest, ReadOnlyAttributeCarriesOver) {
  // No write permission for anyone. The update must still be able to put a new file at this path
  // and give it the same mode.
  fs::permissions(exe, fs::perms(0555));
  FailingFiles files(exe);
  EXPECT_EQ(update(digest, files), "");
  EXPECT_EQ(mode_of(exe), 0555u);
  EXPECT_EQ(test::file_text(exe), "new executable");
}

TEST_F(SelfUpdateTest, DigestIsComparedByteForByte) {
  std::string upper = digest;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Gives the refused updates something to spoil: if one went through, this text would be replaced
  // by "old executable".
  write_text(backup, "earlier backup");
  // Covers a change of case, added whitespace on either side, a missing first digit and an empty
  // digest, which is refused like a wrong one and does not switch the check off.
  for (const std::string& given :
       {upper, digest + " ", " " + digest, digest + "\n", digest.substr(1), std::string()}) {
    FailingFiles files(exe);
    EXPECT_EQ(update(given, files), "BLAKE3 mismatch") << given;
  }
  // Checked once after the loop. Nothing in the loop restores the files, so a change made by an
  // earlier digest would still show here.
  EXPECT_EQ(test::file_text(exe), "old executable");
  EXPECT_EQ(test::file_text(backup), "earlier backup");
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"qz-runner.exe", "qz-runner.previous.exe"}));
}

// Each failing step and what it leaves, with an earlier backup in place. The executable's
// path is never empty, also where the roll-back itself fails.
TEST_F(SelfUpdateTest, AFailingStepLeavesTheDiskAsItsRowSays) {
  const std::string eio = "Input/output error (os error 5)";
  struct Case {
    const char* op;
    // Counted per operation, not over the whole update: replace_file has two rows because the
    // update calls it once for the backup and once for the new executable.
    int nth;
    std::string error;
    const char* backup;  // content, or nullptr for none
  };
  const Case cases[] = {
      {"read_file", 1, eio, "earlier backup"},
      {"executable_path", 1, eio, "earlier backup"},
      {"create_new", 1, eio, "earlier backup"},
      {"write_all", 1, eio, "earlier backup"},
      {"file_attributes", 1, eio, "earlier backup"},
      {"set_file_attributes", 1, eio, "earlier backup"},
      {"flush", 1, eio, "earlier backup"},
      {"hard_link", 1, eio, "earlier backup"},     // the backup's second name
      {"replace_file", 1, eio, "earlier backup"},  // the backup moved into place
      // Moving the new file in fails: the backup is taken away again.
      {"replace_file", 2, "failed to persist temporary file: " + eio, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    // Written again for each row, because the last row ends without a backup. The executable needs
    // no reset, since each row must leave it as it was.
    write_text(backup, "earlier backup");
    FailingFiles files(exe);
    files.fail(c.op, c.nth);
    EXPECT_EQ(update(digest, files), c.error);
    EXPECT_EQ(test::file_text(exe), "old executable");
    EXPECT_EQ(mode_of(exe), 0751u);
    if (c.backup) {
      EXPECT_EQ(test::file_text(backup), c.backup);
      EXPECT_EQ(names_in(bin), (std::set<std::string>{"qz-runner.exe", "qz-runner.previous.exe"}));
    } else {
      // The listing must be exact, so it proves both that the backup is gone and that no staging
      // file stayed.
      EXPECT_EQ(names_in(bin), std::set<std::string>{"qz-runner.exe"}) << "no staging file";
    }
  }

  // The roll-back fails too: its error, and the old executable under both names.
  write_text(backup, "earlier backup");
  // fail() can make just one call fail, but this case needs two different operations to fail in
  // one update. The local type therefore overrides remove_file as well and takes over the
  // constructor.
  struct : FailingFiles {
    using FailingFiles::FailingFiles;
    // Does not go through check(), so each removal fails, whatever fail() was told.
    void remove_file(const fs::path&) override { throw IoError(EACCES); }
  } stuck(exe);
  // The second replace_file is the one that moves the new executable in. Its failure starts the
  // roll-back, which then runs into remove_file above.
  stuck.fail("replace_file", 2);
  // EACCES from the roll-back is reported, not the EIO that set it off.
  EXPECT_EQ(update(digest, stuck), "Permission denied (os error 13)");
  EXPECT_EQ(test::file_text(exe), "old executable");
  // The first replace_file had already put the old executable in the backup's place, and the
  // roll-back could not remove it.
  EXPECT_EQ(test::file_text(backup), "old executable");
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"qz-runner.exe", "qz-runner.previous.exe"}));
}

TEST(SelfUpdateProcess, UpdatesACopyOfTheRunnerTwice) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::path copy = dir / "bin" / "qz-runner";
  // The update replaces the very file it runs from, so the test works on a copy and leaves the
  // built runner alone.
  fs::copy_file(QZ_RUNNER_EXE, copy);
  std::string original = test::file_text(copy);
  // Runners with a tail of their own, so that each can run the next update.
  write_text(dir / "v2", original + "v2");
  write_text(dir / "v3", original + "v3");
  // Starts the program at `runner` itself, so the process being run is also the file to be
  // replaced.
  auto update = [&](const fs::path& runner, const std::string& file, const std::string& digest) {
    return run_process(runner, {"--home", (dir / "home").string(), "update", "--file",
                                (dir / file).string(), "--blake3", digest});
  };

  auto first = update(copy, "v2", digest_of(original + "v2"));
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // A successful update prints nothing on either stream.
  EXPECT_EQ(first.out + first.err, "");
  EXPECT_EQ(test::file_text(copy), original + "v2");
  // The backup has this fixed name even though the runner here is called "qz-runner" without an
  // extension.
  EXPECT_EQ(test::file_text(dir / "bin" / "qz-runner.previous.exe"), original);
  // write_text creates v2 without execute permission, so equal modes show that the bits came from
  // the replaced file. The next update depends on that, as it starts this copy.
  EXPECT_EQ(mode_of(copy), mode_of(QZ_RUNNER_EXE));

  auto second = update(copy, "v3", digest_of(original + "v3"));  // run by the updated copy
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(test::file_text(copy), original + "v3");
  EXPECT_EQ(test::file_text(dir / "bin" / "qz-runner.previous.exe"), original + "v2");

  // The file is a valid one and its digest is right except for case, so the refusal can come only
  // from the comparison.
  std::string upper = digest_of(original + "v2");
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto refused = update(copy, "v2", upper);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: BLAKE3 mismatch\n");
  EXPECT_EQ(test::file_text(copy), original + "v3");
  // The refused update leaves no extra file beside the runner and its backup.
  EXPECT_EQ(names_in(dir / "bin"), (std::set<std::string>{"qz-runner", "qz-runner.previous.exe"}));
}

}  // namespace
}  // namespace qz::test
