// A Block whose data does not verify against its id and size fails the job's checkout
// with the store's error; the chunk is not stored, and the next job checks out the same
// revision from good blocks.
#include <span>

#include <zstd.h>

#include "store/chunk_hash.hpp"
#include "store/chunk_store.hpp"
#include "store/object_id.hpp"
#include "tests/faults/fault_fixture.hpp"

namespace qz::test {
namespace {

using BadBlock = FaultTest;

std::string id_of(const std::string& content) {
  return store::chunk_hash(std::as_bytes(std::span(content.data(), content.size()))).to_hex();
}

// Sets the fields just as given, so a test can make id, size and data contradict each other.
pb::Block block(const std::string& id, uint32_t compression, uint32_t size, std::string data) {
  pb::Block b;
  b.set_id(id);
  b.set_compression(compression);
  b.set_size(size);
  b.set_data(std::move(data));
  return b;
}

TEST_F(BadBlock, IsRefusedAndNeverStored) {
  const std::string greeting = sample_files()[1].content;
  const std::string readme = sample_files()[0].content;
  const std::string id = id_of(greeting);
  std::string flipped = greeting;
  // Flips one bit and keeps the length, so the size still fits and only the hash gives the block
  // away.
  flipped[3] ^= 0x20;
  // ZSTD_compressBound() is the largest size the frame can need, so compression has room; the
  // string is then cut to the length really written.
  std::string zstd_of_readme(ZSTD_compressBound(readme.size()), '\0');
  zstd_of_readme.resize(
      ZSTD_compress(zstd_of_readme.data(), zstd_of_readme.size(), readme.data(), readme.size(), 3));
  // All cases carry the greeting's id. The first three have a size that fits their content, so the
  // id check must refuse them; the fifth holds the right data but a size one too large, so the
  // length is what fails; the last is a frame short of its final byte.
  const std::pair<pb::Block, std::string> cases[] = {
      {block(id, 0, uint32_t(greeting.size()), flipped), "Corrupt object: Invalid chunk ID"},
      {block(id, 0, uint32_t(readme.size()), readme), "Corrupt object: Invalid chunk ID"},
      {block(id, 1, uint32_t(readme.size()), zstd_of_readme), "Corrupt object: Invalid chunk ID"},
      {block(id, 1, uint32_t(greeting.size()), "not a zstd frame"), "Compression error: "},
      {block(id, 0, uint32_t(greeting.size()) + 1, greeting),
       "Raw chunk length mismatch: expected " + std::to_string(greeting.size() + 1) + ", got " +
           std::to_string(greeting.size())},
      {block(id, 1, uint32_t(greeting.size()) + 1,
             zstd_of_readme.substr(0, zstd_of_readme.size() - 1)),
       "Compression error: "},
  };
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  server.on("Chunks", [&, calls, normal = normal("Chunks")](ServerCall& call) {
    // Counting from 0, calls 0 to 5 get the bad block of that index and later calls get good ones.
    size_t n = (*calls)++;
    if (n >= std::size(cases)) return normal(call);
    call.read_all();
    call.write(cases[n].first);
    return grpc::Status::OK;
  });
  std::vector<std::string> leases;
  // One lease more than there are cases: job-0 to job-5 meet the six bad blocks and job-6 the good
  // ones.
  for (size_t i = 0; i <= std::size(cases); ++i) leases.push_back("job-" + std::to_string(i));
  plan->dispatch_in(0, make_dispatch(leases[0], recording_job()));
  // Each job waits for the result of the one before, which keeps the call number in step with the
  // job number as long as a failing job makes one Chunks call.
  for (size_t i = 1; i < leases.size(); ++i)
    plan->after_result(leases[i - 1], make_dispatch(leases[i], recording_job()));
  start_runner_at(server.port());
  ASSERT_FALSE(HasFatalFailure());

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    auto result = wait_for_result(leases[i]);
    EXPECT_EQ(result.outcome(), "failed");
    EXPECT_EQ(result.bytes_received(), 0u);
    std::string log = log_of(leases[i]);
    EXPECT_NE(log.find("✗ "), std::string::npos) << log;
    EXPECT_NE(log.find(cases[i].second), std::string::npos) << log;
    EXPECT_EQ(log.find("Checkout ·"), std::string::npos) << log;
    store::ChunkStore store = store::open_store(home / "cache" / kRepo);
    EXPECT_FALSE(store::has_chunk(store, store::parse_object_id(id)));
  }
  expect_passes(leases.back());
  EXPECT_EQ(server.calls("Upload"), 1u) << "only the last job uploads";
  wait_for_clean_home();
  EXPECT_GT(expect_store_sound(), 0u);
  expect_no_temporary_chunks();
}

}  // namespace
}  // namespace qz::test
