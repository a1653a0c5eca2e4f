// The upload of output files through the Upload call, against the reference server.
#include "runner/job/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "proto/rpc_status.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace pb = qz::test::pb;
namespace fs = std::filesystem;

class UploadTest : public ::testing::Test {
 protected:
  OutputFile file(const std::string& rel, size_t bytes, bool cache = false) {
    fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return OutputFile{path, rel, cache, false};
  }
  void upload(const std::vector<OutputFile>& listing) {
    rt.block_on([&]() -> asio::awaitable<void> {
      auto queue =
          std::make_shared<OutputQueue>(co_await asio::this_coro::executor, kUploadQueueCapacity);
      co_await upload_outputs(client, listing, "lease-1", queue);
    }());
  }
  std::string failure(const std::vector<OutputFile>& listing) {
    try {
      upload(listing);
    } catch (const std::exception& e) {
      return to_error(e).message();
    }
    return "no failure";
  }

  Runtime rt{2, 2};
  test::TempDir dir;
  test::ReferenceServer server;
  proto::ActionsClient client{server.channel()};
};

TEST_F(UploadTest, CutsFilesIntoPiecesOfAtMostOneMebibyte) {
  upload({file("empty", 0), file("exact", kUploadPieceBytes, true),
          file("sub/over", kUploadPieceBytes + 1)});
  auto pieces = server.requests<pb::Output>("Upload");
  struct Expected {
    std::string path;
    size_t bytes;
    bool eof;
    bool cache;
  };
  std::vector<Expected> expected = {{"empty", 0, true, false},
                                    {"exact", kUploadPieceBytes, true, true},
                                    {"sub/over", kUploadPieceBytes, false, false},
                                    {"sub/over", 1, true, false}};
  ASSERT_EQ(pieces.size(), expected.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].path(), expected[i].path) << i;
    EXPECT_EQ(pieces[i].data().size(), expected[i].bytes) << i;
    EXPECT_EQ(pieces[i].eof(), expected[i].eof) << i;
    EXPECT_EQ(pieces[i].cache(), expected[i].cache) << i;
    EXPECT_EQ(pieces[i].lease(), "lease-1") << i;
    EXPECT_FALSE(pieces[i].executable()) << i;
  }
}

// Pieces are read into buffers that are used again once sent: every file must still
// arrive exactly as it is, whatever the buffers held before. Distinct random contents,
// more pieces than the pool keeps buffers, and lengths that leave a short last piece.
TEST_F(UploadTest, EveryFileArrivesWithExactlyItsBytes) {
  std::mt19937 rng(7);
  auto random_file = [&](const std::string& rel, size_t bytes) {
    std::string content(bytes, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    fs::path path = dir / rel;
    std::ofstream(path, std::ios::binary) << content;
    return std::pair(OutputFile{path, rel, false, false}, content);
  };
  std::vector<std::pair<OutputFile, std::string>> files = {
      random_file("a", 20 * kUploadPieceBytes + 12345), random_file("b", 0),
      random_file("c", kUploadPieceBytes), random_file("d", 3),
      random_file("e", 2 * kUploadPieceBytes - 1)};
  std::vector<OutputFile> listing;
  for (const auto& [entry, content] : files) listing.push_back(entry);
  upload(listing);
  std::map<std::string, std::string> arrived;
  for (const auto& piece : server.requests<pb::Output>("Upload"))
    arrived[piece.path()] += piece.data();
  ASSERT_EQ(arrived.size(), files.size());
  for (const auto& [entry, content] : files)
    EXPECT_TRUE(arrived[entry.rel_path] == content) << entry.rel_path;
}

TEST_F(UploadTest, AServerErrorEndsTheUpload) {
  server.fail("Upload", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no uploads"));
  EXPECT_NE(failure({file("a", 10)}).find("no uploads"), std::string::npos);
}

TEST_F(UploadTest, AFileThatCannotBeOpenedFailsWithItsIoError) {
  OutputFile gone = file("gone", 5);
  fs::remove(gone.path);
  std::string message = failure({gone});
  EXPECT_NE(message.find("(os error 2)"), std::string::npos) << message;
}

// A listed file replaced by a FIFO (no process writes to it) or a folder is refused at its
// opening instead of blocking the upload for good.
TEST_F(UploadTest, AListedFileThatIsNoLongerARegularFileIsRefusedAtItsOpening) {
  OutputFile fifo = file("fifo", 0);
  fs::remove(fifo.path);
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0644), 0);
  EXPECT_EQ(failure({fifo}), "not a regular file (a FIFO)");
  OutputFile folder = file("folder", 0);
  fs::remove(folder.path);
  fs::create_directory(folder.path);
  EXPECT_EQ(failure({folder}), "Is a directory (os error 21)");
}

// The length taken at opening decides the pieces: a file cut short while it is read
// fails with "early eof". The server truncates the file once the first piece arrives;
// the file is far larger than the queue and the transport can hold, so the reader is
// still reading when it shrinks.
TEST_F(UploadTest, AFileThatShrinksWhileItIsReadFailsWithEarlyEof) {
  fs::path path = dir / "big";
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, 256u << 20);
  server.on("Upload", [&](test::ServerCall& call) {
    call.read_raw();
    fs::resize_file(path, 0);
    call.read_all();
    call.write(pb::Ack());
    return grpc::Status::OK;
  });
  EXPECT_EQ(failure({OutputFile{path, "big", false, false}}), "early eof");
}

}  // namespace
}  // namespace qz
