// Uploads whose pieces race the transport: each completed write takes the next queued
// piece from inside gRPC's reaction, the reader fills buffers that come back from the
// transport whenever gRPC lets go of them, and a server that stops early cancels the call
// while writes follow one another. Every finished upload must bring every file exactly,
// in order; one the server stops must fail with the server's status and leave nothing
// behind (run under AddressSanitizer as well).
//
// QZ_STRESS_REPEATS sets the number of uploads each case makes (default 50).
#include <fstream>
#include <map>
#include <random>

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "runner/job/upload.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/stress_repeats.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pb = qz::test::pb;

size_t repeats() { return test::stress_repeats(50); }

class UploadStress : public ::testing::Test {
 protected:
  // gRPC's own shutdown, when the last of its objects goes at the end of a case, can wait
  // some 10 seconds for its executor threads after calls the server ended early (with or
  // without anything of this upload road): this binary keeps gRPC initialised instead.
  static void SetUpTestSuite() { grpc_init(); }

  UploadStress() {
    std::mt19937 rng(4106);
    // More pieces than the queue and the pool hold, short last pieces, an empty file.
    const std::pair<std::string, size_t> sizes[] = {{"big.bin", 6 * kUploadPieceBytes + 777},
                                                    {"empty", 0},
                                                    {"one.bin", kUploadPieceBytes},
                                                    {"sub/small", 5},
                                                    {"two.bin", 2 * kUploadPieceBytes - 1}};
    for (const auto& [rel, bytes] : sizes) {
      std::string content(bytes, '\0');
      for (auto& c : content) c = static_cast<char>(rng());
      fs::path path = dir / rel;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
      listing.push_back(OutputFile{path, rel, false, false});
      contents.push_back(std::move(content));
    }
  }

  void upload() {
    rt.block_on([&]() -> asio::awaitable<void> {
      auto queue =
          std::make_shared<OutputQueue>(co_await asio::this_coro::executor, kUploadQueueCapacity);
      co_await upload_outputs(client, listing, "lease-s", queue);
    }());
  }

  Runtime rt{4, 4};
  test::TempDir dir;
  test::ReferenceServer server;
  proto::ActionsClient client{server.channel()};
  std::vector<OutputFile> listing;
  std::vector<std::string> contents;
};

TEST_F(UploadStress, EveryUploadBringsEveryFileExactlyAndInOrder) {
  for (size_t round = 0; round < repeats(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    upload();
    auto pieces = server.requests<pb::Output>("Upload");
    server.forget_requests("Upload");
    size_t file = 0;
    std::string arrived;
    for (const auto& piece : pieces) {
      ASSERT_LT(file, listing.size());
      ASSERT_EQ(piece.path(), listing[file].rel_path);
      arrived += piece.data();
      if (piece.eof()) {
        ASSERT_TRUE(arrived == contents[file]) << piece.path();
        arrived.clear();
        ++file;
      }
    }
    EXPECT_EQ(file, listing.size());
  }
}

TEST_F(UploadStress, AServerThatStopsAtAnyPieceFailsTheUpload) {
  std::mt19937 rng(17);
  for (size_t round = 0; round < repeats(); ++round) {
    size_t stop_after = rng() % 12;
    SCOPED_TRACE("round " + std::to_string(round) + ", stop after " + std::to_string(stop_after));
    server.on("Upload", [stop_after](test::ServerCall& call) {
      for (size_t i = 0; i < stop_after && call.skip(); ++i) {
      }
      return grpc::Status(grpc::StatusCode::ABORTED, "stopped early");
    });
    try {
      upload();
      ADD_FAILURE() << "the upload succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(to_error(e).message().find("stopped early"), std::string::npos)
          << to_error(e).message();
    }
  }
}

}  // namespace
}  // namespace qz
