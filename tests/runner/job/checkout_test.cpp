// The checkout against the reference server: what it asks for, what it stores and
// counts, the files it writes and the inputs it refuses.
#include "runner/job/checkout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "store/chunk_store.hpp"
#include "tests/runner/job/revision_script.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::block_of;
using test::id_of;
using test::pb::ChunksRequest;

// A failed stat records a test failure and returns 0, since st starts zeroed. The mask drops the
// file type bits and keeps the permission and special bits, so the result compares directly with
// values such as 0644.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The same arguments give the same bytes, so a test can rebuild any content and its id. The step
// of 7 modulo 61 repeats only after 61 bytes: seed 'a' gives codes 97, 104, 111 and so on. Another
// seed or another length gives other content, hence another chunk id.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7) % 61);
  return s;
}

// Each test gets a fresh home, server and counts. Within one test they are shared: chunks stored
// by one checkout are there for the next, the server's call log keeps growing, and counts must be
// reset by hand before a checkout is measured alone.
class CheckoutTest : public ::testing::Test {
 protected:
  CheckoutTest() { fs::create_directories(home); }

  // The workspace lies two levels below dir, which lets a test look for files that climbed out of
  // it. Asking again for the same job returns the same folder and leaves its contents alone.
  fs::path workspace(const std::string& job) {
    fs::path ws = dir / job / "source";
    fs::create_directories(ws);
    return ws;
  }
  // Blocks until the checkout ends and lets its Error through. Callers that expect a refusal go
  // through failure() instead.
  void checkout(const fs::path& ws, const std::string& repo = "repo") {
    proto::Dispatch dispatch;
    dispatch.lease = "lease-7";
    dispatch.repo = repo;
    runtime.block_on(checkout_workspace(home, ws, proto::ActionsClient(server.channel()), dispatch,
                                        counts, work));
  }
  // The whole error chain of a failed checkout.
  std::string failure(const fs::path& ws, const std::string& repo = "repo") {
    // Only Error is turned into text; any other exception reaches the test framework. An
    // unexpected success gives a marker that matches no expected message, so the comparison shows
    // what happened.
    try {
      checkout(ws, repo);
    } catch (const Error& e) {
      return join_chain(e);
    }
    return "<no error>";
  }
  std::vector<ChunksRequest> chunk_calls() { return server.requests<ChunksRequest>("Chunks"); }
  // The folder under cache carries the repository name of the dispatch, here the default of
  // checkout().
  store::ChunkStore repo_store() { return store::open_store(home / "cache" / "repo"); }

  test::TempDir dir;
  fs::path home = dir / "home";
  test::ReferenceServer server;
  Runtime runtime{2, 2};
  BlockingWork work;
  CheckoutCounts counts;
};

TEST_F(CheckoutTest, MixedRevisionChecksOutByteIdenticalAndASecondJobReusesEverything) {
  std::string a = pattern(3000, 'a'), b = pattern(2500, 'b'), c = pattern(1, 'c');
  std::string text(4000, 'x');  // compresses well
  test::RevisionScript script;
  script.add_file("empty.txt", {});
  script.add_file("one.bin", {a});
  script.add_file("src/many.bin", {a, b, a, c}, /*zstd=*/false);   // a twice inside, c short
  script.add_file("src/deep/text.txt", {text, b}, /*zstd=*/true);  // b again, across files
  script.add_file("tools/run.sh", {"#!/bin/sh\necho hi\n"}, false, /*executable=*/true);
  script.install(server);

  fs::path ws = workspace("job-1");
  checkout(ws);
  EXPECT_EQ(test::file_text(ws / "empty.txt"), "");
  EXPECT_EQ(test::file_text(ws / "one.bin"), a);
  EXPECT_EQ(test::file_text(ws / "src/many.bin"), a + b + a + c);
  EXPECT_EQ(test::file_text(ws / "src/deep/text.txt"), text + b);
  EXPECT_EQ(test::file_text(ws / "tools/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(ws / "tools/run.sh"), 0755u);
  EXPECT_EQ(mode_of(ws / "src/many.bin"), 0644u);
  EXPECT_EQ(mode_of(ws / "empty.txt"), 0644u);

  // Each distinct chunk asked for once, in one call carrying the lease.
  auto calls = chunk_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].lease(), "lease-7");
  // Equal sizes of the set and the request's list prove that no id was listed twice.
  std::set<std::string> asked(calls[0].ids().begin(), calls[0].ids().end());
  EXPECT_EQ(asked.size(), size_t(calls[0].ids_size()));
  EXPECT_EQ(asked, (std::set<std::string>{id_of(a), id_of(b), id_of(c), id_of(text),
                                          id_of("#!/bin/sh\necho hi\n")}));
  // The script is 18 bytes long. Distinct content is 3000 + 2500 + 1 + 4000 + 18 = 9519 bytes,
  // while the files together hold 18019. The 8500 reused bytes are two further uses of a and one
  // of b. The text counts with its 4000 raw bytes although it travels compressed.
  uint64_t distinct = a.size() + b.size() + c.size() + text.size() + 18;
  uint64_t total = a.size() + 2 * a.size() + b.size() + c.size() + text.size() + b.size() + 18;
  EXPECT_EQ(counts.bytes_received, distinct);
  EXPECT_EQ(counts.bytes_reused, total - distinct);

  // Only the counts start again. The call log still holds the first job's call, so a size of 1
  // below means that the second job added none.
  counts = {};
  fs::path second = workspace("job-2");
  checkout(second);
  EXPECT_EQ(chunk_calls().size(), 1u) << "nothing fetched the second time";
  EXPECT_EQ(counts.bytes_received, 0u);
  EXPECT_EQ(counts.bytes_reused, total);
  EXPECT_EQ(test::file_text(second / "src/many.bin"), a + b + a + c);
}

TEST_F(CheckoutTest, MissingChunksAreAskedForInBatchesOf4096) {
  // One file of 4097 distinct one-chunk extents.
  std::vector<std::string> pieces;
  // The number makes each piece distinct; equal pieces would share one id and the count would no
  // longer pass 4096 by one.
  for (uint32_t i = 0; i < 4097; ++i) pieces.push_back("chunk-" + std::to_string(i));
  test::RevisionScript script;
  script.add_file("big", pieces);
  script.install(server);
  fs::path ws = workspace("job");
  checkout(ws);
  auto calls = chunk_calls();  // side by side: in either order
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::multiset<int>({calls[0].ids_size(), calls[1].ids_size()}),
            std::multiset<int>({4096, 1}));
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(test::file_text(ws / "big"), all);
}

TEST_F(CheckoutTest, EmptySnapshotAsksForNothing) {
  test::RevisionScript().install(server);
  fs::path ws = workspace("job");
  checkout(ws);
  // With no files there are no missing chunks, and not even an empty Chunks request is sent.
  EXPECT_EQ(server.calls("Chunks"), 0u);
  EXPECT_EQ(counts.bytes_received, 0u);
  EXPECT_EQ(counts.bytes_reused, 0u);
  EXPECT_TRUE(fs::is_empty(ws));
}

TEST_F(CheckoutTest, UnrequestedAndRepeatedBlocksAreStoredAndCounted) {
  std::string wanted = pattern(100, 'w'), stray = pattern(50, 's');
  test::RevisionScript script;
  script.add_file("f", {wanted});
  script.also_send(block_of(stray, true));
  script.also_send(block_of(wanted, false));  // the wanted one a second time
  script.install(server);
  checkout(workspace("job"));
  // No file uses the stray chunk, so the store is the only place where its arrival shows.
  EXPECT_TRUE(store::has_chunk(repo_store(), store::parse_object_id(id_of(stray))));
  // The repeated block counts again, giving 250 bytes against a file of 100. The reused amount
  // must then stop at 0, as the difference would be negative.
  EXPECT_EQ(counts.bytes_received, 100u + 50u + 100u);
  EXPECT_EQ(counts.bytes_reused, 0u) << "received more than the files hold";
}

TEST_F(CheckoutTest, AWithheldBlockFailsTheRebuildWithTheMissingChunk) {
  std::string kept = pattern(10, 'k'), lost = pattern(20, 'l');
  test::RevisionScript script;
  script.add_file("a", {kept});
  script.add_file("b", {kept, lost});
  script.withhold(lost);
  script.install(server);
  fs::path ws = workspace("job");
  EXPECT_EQ(failure(ws),
            "Missing chunk '" + id_of(lost) + "' in local cache (network hydration required)");
  // The kept chunk belongs to both files but arrives once, hence 10. File "a" needs nothing else
  // and is complete although the checkout fails.
  EXPECT_EQ(counts.bytes_received, 10u);
  EXPECT_EQ(test::file_text(ws / "a"), kept);
  EXPECT_FALSE(fs::exists(ws / "b")) << "a missing chunk is found before the file is made";
}

TEST_F(CheckoutTest, BlocksAreCheckedInOrderAndCountedUpToTheFailure) {
  std::string good = pattern(64, 'g');
  struct Case {
    const char* what;
    test::pb::Block block;
    std::string error;
  };
  test::pb::Block bad_id = block_of(good, false);
  // The surrounding blanks and the newline must show up unchanged in the error: the id is not
  // trimmed before it is parsed.
  bad_id.set_id("  xyz\n");
  test::pb::Block wide = block_of(good, false);
  wide.set_compression(256);
  wide.set_id("not hex");  // the id is checked first
  test::pb::Block wide_ok_id = block_of(good, false);
  // 256 does not fit in a byte and would become 0 if it were cut down to one, so the range check
  // has to come first. The value 2 below does fit and fails later, as an unknown tag.
  wide_ok_id.set_compression(256);
  test::pb::Block unknown = block_of(good, false);
  unknown.set_compression(2);
  test::pb::Block wrong_data = block_of(good, false);
  // The length stays 64, so the size agrees and only the comparison of content and id can fail.
  wrong_data.set_data(pattern(64, 'h'));
  test::pb::Block too_big = block_of(good, false);
  // Only the declared size is one over 1 MiB; the data still has 64 bytes.
  too_big.set_size(1048577);
  std::vector<Case> cases = {
      {"bad id", bad_id, "Invalid object hash hex '  xyz\n'"},
      {"id before range", wide, "Invalid object hash hex 'not hex'"},
      {"compression 256", wide_ok_id, "out of range integral type conversion attempted"},
      {"compression 2", unknown, "Compression error: Unknown compression tag byte: 2"},
      {"wrong data", wrong_data, "Corrupt object: Invalid chunk ID"},
      {"too big", too_big, "Corrupt object: Chunk exceeds maximum size"},
  };
  for (const auto& c : cases) {
    test::RevisionScript script;
    script.add_file("f", {good});
    // A valid block of 8 bytes goes first. The expected count of 8 shows both that it was counted
    // and that the failing one after it was not.
    script.send_only({block_of(pattern(8, 'p'), false), c.block});
    script.install(server);
    counts = {};
    fs::path ws = workspace(std::string("job-") + c.what);
    std::string error = failure(ws);
    EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    EXPECT_EQ(counts.bytes_received, 8u) << c.what;
    EXPECT_TRUE(fs::is_empty(ws)) << c.what;
  }
}

TEST_F(CheckoutTest, ALongStreamFailsWithItsFirstFailureAndCountsEveryBlockBeforeIt) {
  // Streams of several groups of Blocks (stored while the next ones arrive): whatever comes
  // first in the stream wins, a chunk that fails to store, a Block refused before storing
  // or the stream's error, and every Block before it is counted.
  constexpr size_t kBlocks = 300;
  const grpc::Status kGone(grpc::StatusCode::NOT_FOUND, "gone");
  const std::string kGoneText = "code: 'Some requested entity was not found', message: \"gone\"";
  struct Case {
    const char* what;
    size_t wrong_data_at;  // 0: none
    size_t bad_id_at;      // 0: none
    grpc::Status end;
    std::string error;
    size_t counted;  // Blocks counted
  };
  const std::vector<Case> cases = {
      {"a chunk that fails to store before a refused Block", 100, 200, grpc::Status::OK,
       "Corrupt object: Invalid chunk ID", 99},
      {"a refused Block before a chunk that fails to store", 250, 140, grpc::Status::OK,
       "Invalid object hash hex 'bad'", 139},
      {"a chunk that fails to store before the stream's error", 10, 0, kGone,
       "Corrupt object: Invalid chunk ID", 9},
      {"the stream's error after every Block", 0, 0, kGone, kGoneText, kBlocks},
  };
  std::vector<test::pb::Block> blocks;
  // Lengths 100 to 399 make all blocks distinct, and every second one differs in its compression
  // flag.
  for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(block_of(pattern(100 + i, 'a'), i % 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RevisionScript script;
    // The file needs a chunk that the stream never carries, so the checkout has a reason to call
    // Chunks.
    script.add_file("f", {pattern(5, 'z')});
    script.install(server);
    auto sent = blocks;
    // Positions count from 1, as 0 means none. The replaced id is well formed but belongs to other
    // bytes: it passes the id check and fails only when the chunk is stored. The id "bad" is
    // refused before that.
    if (c.wrong_data_at) sent[c.wrong_data_at - 1].set_id(id_of(pattern(7, 'w')));
    if (c.bad_id_at) sent[c.bad_id_at - 1].set_id("bad");
    server.on("Chunks", [sent, end = c.end](test::ServerCall& call) {
      call.read_all();
      for (const auto& block : sent) call.write(block);
      return end;
    });
    counts = {};
    std::string error = failure(workspace(std::string("job-") + std::to_string(&c - &cases[0])));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    uint64_t expected = 0;
    // Block i holds 100 + i raw bytes. With the wrong data at position 10, nine blocks count: 100
    // to 108, together 936.
    for (size_t i = 0; i < c.counted; ++i) expected += 100 + i;
    EXPECT_EQ(counts.bytes_received, expected);
  }
}

TEST_F(CheckoutTest, InvalidRepositoryIsRefusedBeforeTheStoreExists) {
  test::RevisionScript().install(server);
  for (const char* repo : {"a/b", "trailing.", "NUL", "..", "", ".git"}) {
    EXPECT_EQ(failure(workspace("job"), repo), "Invalid repository") << repo;
  }
  // The fixture creates only home, so a missing cache folder shows that no store was opened for
  // any of the names.
  EXPECT_FALSE(fs::exists(home / "cache"));
  EXPECT_EQ(server.calls("Snapshot"), 0u);
}

TEST_F(CheckoutTest, UnsafePathsAreRefusedBeforeAnythingIsWritten) {
  std::string long_path;
  while (long_path.size() < 4097) long_path += "abcdefg/";
  // The loop stops at 4104 characters. Cutting at 4097 ends the path on an 'a' that follows a
  // slash, so it is refused for its length and not for a trailing slash.
  long_path.resize(4097);
  for (const std::string bad :
       {std::string(), std::string("/a"), std::string("a/"), std::string("a//b"),
        std::string("a\\b"), std::string("../a"), std::string("./a"), std::string("C:/x"),
        std::string(".git/config"), std::string("src/CON.txt"), long_path}) {
    test::RevisionScript script;
    // This entry is valid and listed first. The workspace staying empty proves that all paths are
    // checked before the first file is written.
    script.add_file("first.txt", {"ok"});
    script.add_file(bad, {"escaped"});
    script.install(server);
    // The bad path may contain slashes or be empty, so its hash names the job folder.
    fs::path ws = workspace("job-" + std::to_string(std::hash<std::string>()(bad)));
    EXPECT_EQ(failure(ws), "Unsafe path") << bad.substr(0, 20);
    EXPECT_TRUE(fs::is_empty(ws)) << bad.substr(0, 20);
    // This is where "../a" would land if it were followed.
    EXPECT_FALSE(fs::exists(ws.parent_path() / "a"));
    EXPECT_FALSE(fs::exists(dir / "a"));
  }
}

TEST_F(CheckoutTest, ManifestErrorsEndTheCheckout) {
  test::pb::Source source;
  source.set_path("f");
  source.set_manifest(std::string(51, '\0'));
  test::RevisionScript script;
  script.add_source(source);
  script.install(server);
  EXPECT_TRUE(failure(workspace("job")).starts_with("Serialization error: "))
      << failure(workspace("job2"));
  // The record comes from the encoder itself, so it is refused for its size and not for its form.
  auto record = store::encode_manifest({5, {}, store::ChunkingStrategy::Fixed, {}});
  source.set_manifest(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
  test::RevisionScript sized;
  sized.add_source(source);
  sized.install(server);
  EXPECT_EQ(failure(workspace("job3")), "Serialization error: Invalid manifest size");
}

TEST_F(CheckoutTest, ClashingSourcesGiveTheCollisionOfTheEarlierListedEntry) {
  test::RevisionScript script;
  // Forty pieces of 65536 bytes make this file slow to write compared with the small ones after
  // it, which gives later entries a chance to get ahead.
  script.add_file("big", std::vector<std::string>(40, pattern(1 << 16, 'z')));
  script.add_file("dir/file", {"1"});
  script.add_file("x", {"2"});
  script.add_file("dir", {"3"});  // a folder of an earlier entry
  script.add_file("x", {"4"});    // the same path again, later
  script.install(server);
  // The result must not depend on timing, hence the repeats, each in a new workspace. "dir" is
  // listed before the second "x", so its collision is the one reported, and "x" keeps the content
  // of its first entry.
  for (int run = 0; run < 20; ++run) {
    fs::path ws = workspace("job-" + std::to_string(run));
    EXPECT_EQ(failure(ws), "Checkout collision at " + (ws / "dir").string());
    EXPECT_EQ(test::file_text(ws / "x"), "2");
  }
}

}  // namespace
}  // namespace qz
