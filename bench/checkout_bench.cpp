// The checkout of the 20,312-file tree, timed as a whole (best of three runs):
//   checkout_bench prepare <tree> <work>   store the tree's chunks once, keep the list
//   checkout_bench warm <work> [serial]    rebuild from the warm store (checkout_files, or
//                                          materialize_file one file after the other)
//   checkout_bench cold <work>             checkout_workspace from the reference server
//                                          over loopback into an empty store
//   checkout_bench settle                  what precedes every timed run: sync, then wait
//                                          until little is left to write back
// Prints the best wall time in milliseconds; QZ_BENCH_RUNS sets the number of runs.
// With QZ_BENCH_TRANSPORT_ONLY, cold times the Chunks and Snapshot streams alone through
// the runner's client, nothing stored, with as many Chunks calls in flight as the checkout
// makes (one at a time with QZ_BENCH_ONE_CALL); with QZ_BENCH_SERVER_ONLY, the same answers read as
// raw frames by a plain completion-queue client, what the server and gRPC manage alone.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "bench_data.hpp"
#include "common/runtime.hpp"
#include "platform/file.hpp"
#include "runner/channel.hpp"
#include "runner/job/checkout.hpp"
#include "runner/job/checkout_files.hpp"
#include "store/chunk_hash.hpp"
#include "store/chunk_store.hpp"
#include "store/materialize.hpp"
#include "store_input.hpp"
#include "tests/support/reference_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz;
using namespace qz::store;

struct Entry {
  std::string rel;
  std::string record;  // the manifest as sent
  bool executable = false;
};

void put_u32(std::ostream& out, uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); }
uint32_t get_u32(std::istream& in) {
  uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 4);
  return v;
}

int prepare(const fs::path& tree, const fs::path& work) {
  if (!fs::exists(tree)) bench::make_checkout_tree(tree);
  ChunkStore store = open_store(work / "store");
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::ofstream out(work / "list.bin", std::ios::binary);
  for (const auto& p : paths) {
    auto record = encode_manifest(qz::bench::store_file(store, p));
    std::string rel = fs::relative(p, tree).generic_string();
    put_u32(out, uint32_t(rel.size()));
    out.write(rel.data(), std::streamsize(rel.size()));
    put_u32(out, uint32_t(record.size()));
    out.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
    out.put(rel.ends_with("7.bin") ? 1 : 0);  // some executables
  }
  std::cout << paths.size() << " files\n";
  return 0;
}

// Reads one server-streaming call as raw frames through gRPC's completion queue on the
// calling thread, nothing decoded or stored: what the server and the transport manage
// alone. Returns the bytes received.
uint64_t read_raw_stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                         const std::string& request) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  auto call = stub.PrepareCall(&context, "/qz.actions.v1.Actions/" + method, &queue);
  void* tag = nullptr;
  bool ok = false;
  auto step = [&] {
    if (!queue.Next(&tag, &ok)) throw std::runtime_error("completion queue shut down");
    return ok;
  };
  call->StartCall(nullptr);
  step();
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  call->Write(out, nullptr);
  step();
  call->WritesDone(nullptr);
  step();
  uint64_t bytes = 0;
  grpc::ByteBuffer in;
  while (true) {
    call->Read(&in, nullptr);
    if (!step()) break;
    bytes += in.Length();
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  step();
  if (!status.ok()) throw std::runtime_error(method + " failed: " + status.error_message());
  return bytes;
}

FileManifest manifest_of(const Entry& e) {
  return decode_manifest(std::as_bytes(std::span(e.record.data(), e.record.size())));
}

std::vector<Entry> load(const fs::path& work) {
  std::ifstream in(work / "list.bin", std::ios::binary);
  std::vector<Entry> entries;
  while (in.peek() != EOF) {
    Entry e;
    e.rel.resize(get_u32(in));
    in.read(e.rel.data(), std::streamsize(e.rel.size()));
    e.record.resize(get_u32(in));
    in.read(e.record.data(), std::streamsize(e.record.size()));
    e.executable = in.get() == 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The resident memory now and its high-water mark, in KiB.
uint64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}
uint64_t peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_maxrss);
}

// Dirty plus Writeback of /proc/meminfo in KiB: page cache not yet on the disk.
uint64_t unwritten_kib() {
  std::ifstream in("/proc/meminfo");
  uint64_t sum = 0;
  for (std::string key; in >> key;) {
    uint64_t kib = 0;
    in >> kib;
    if (key == "Dirty:" || key == "Writeback:") sum += kib;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return sum;
}

// The disk's queue is emptied before every run, so that writing back (and discarding the
// blocks of) the previous run's files does not slow the next one: sync, then a wait of at
// most 20 s until what other programs keep writing is small again. Untimed.
void settle() {
  constexpr uint64_t kSmallKib = 128 << 10;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ::sync();
  while (unwritten_kib() > kSmallKib && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::sync();
  }
}

template <typename F>
double best_ms(const std::function<void()>& reset, F&& run) {
  double best = 1e18;
  int runs = getenv("QZ_BENCH_RUNS") ? atoi(getenv("QZ_BENCH_RUNS")) : 3;
  for (int i = 0; i < runs; ++i) {
    reset();
    settle();
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

int warm(const fs::path& work, bool serial) {
  ChunkStore store = open_store(work / "store");
  fs::path out = work / "out";
  std::vector<CheckoutFile> files;
  for (const auto& e : load(work)) {
    CheckoutFile f;
    f.target = out / e.rel;
    f.manifest = manifest_of(e);
    f.executable = e.executable;
    files.push_back(std::move(f));
  }
  auto reset = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  double ms = best_ms(reset, [&] {
    if (serial)
      for (const auto& f : files) materialize_file(store, f.manifest, f.target);
    else
      checkout_files(store, files);
  });
  fs::remove_all(out);
  std::printf("%.0f\n", ms);
  return 0;
}

int cold(const fs::path& work) {
  auto entries = load(work);
  ChunkStore source = open_store(work / "store");
  test::ReferenceServer server;
  // The server answers from memory: every frame is built before the timing, as a server
  // with its chunks cached would, so the runs measure the checkout rather than the
  // server's disk reads and encoding. Each call's frames go out in one run written back
  // to back (write_all_raw), without the handler thread waking per message.
  std::vector<std::string> snapshot_frames;
  for (const auto& e : entries) {
    test::pb::Source s;
    s.set_path(e.rel);
    s.set_manifest(e.record);
    s.set_executable(e.executable);
    snapshot_frames.push_back(s.SerializeAsString());
  }
  std::unordered_map<std::string, std::string> block_frames;
  for (const auto& e : entries)
    for (const auto& ref : manifest_of(e).chunks) {
      std::string hex = ref.chunk_id.to_hex();
      if (block_frames.count(hex)) continue;
      Bytes file = platform::read_file(loose_chunk_path(source, ref.chunk_id));
      test::pb::Block block;
      block.set_id(hex);
      block.set_compression(uint32_t(file[4]));
      uint32_t raw = 0;
      for (int i = 0; i < 4; ++i) raw |= uint32_t(file[5 + i]) << (8 * i);
      block.set_size(raw);
      block.set_data(reinterpret_cast<const char*>(file.data()) + 9, file.size() - 9);
      block_frames[hex] = block.SerializeAsString();
    }
  // Every chunk of the tree once, in id order: what the streams-alone runs ask for.
  std::vector<std::string> all_ids;
  for (const auto& [hex, frame] : block_frames) all_ids.push_back(hex);
  std::sort(all_ids.begin(), all_ids.end());
  server.on("Snapshot", [&](test::ServerCall& call) {
    call.read_all();
    call.write_all_raw(snapshot_frames);
    return grpc::Status::OK;
  });
  // The frames go out in runs of 256: a copy of a whole call's answer (a sixth of the tree)
  // per call in flight would weigh on the process's peak memory, which is the checkout's.
  server.on("Chunks", [&](test::ServerCall& call) {
    auto request = call.read<test::pb::ChunksRequest>();
    call.read_all();
    const auto& ids = request->ids();
    for (int from = 0; from < ids.size(); from += 256) {
      std::vector<std::string> run;
      for (int i = from; i < std::min(ids.size(), from + 256); ++i)
        run.push_back(block_frames.at(ids[i]));
      if (!call.write_all_raw(std::move(run))) break;
    }
    return grpc::Status::OK;
  });
  if (std::getenv("QZ_BENCH_SERVER_ONLY")) {  // the server's answers read as raw frames
    auto channel = server.channel();
    uint64_t bytes = 0;
    double ms =
        best_ms([] {},
                [&] {
                  for (size_t from = 0; from < all_ids.size(); from += kChunksBatch) {
                    test::pb::ChunksRequest request;
                    request.set_lease("bench");
                    for (size_t i = from; i < std::min(all_ids.size(), from + kChunksBatch); ++i)
                      request.add_ids(all_ids[i]);
                    bytes += read_raw_stream(channel, "Chunks", request.SerializeAsString());
                  }
                });
    test::pb::SnapshotRequest snapshot;
    snapshot.set_lease("bench");
    double snapshot_ms = best_ms(
        [] {},
        [&] { bytes += read_raw_stream(channel, "Snapshot", snapshot.SerializeAsString()); });
    std::fprintf(stderr, "%zu blocks; Snapshot alone %.0f ms\n", all_ids.size(), snapshot_ms);
    std::printf("%.0f\n", ms);
    return 0;
  }
  if (std::getenv("QZ_BENCH_TRANSPORT_ONLY")) {  // the Chunks streams alone, nothing stored
    Runtime runtime;
    proto::ActionsClient client(server.channel());
    uint64_t bytes = 0;
    double ms =
        best_ms([] {},
                [&] {
                  // As many calls in flight as the checkout makes, each taking the next batch.
                  size_t next = 0;
                  auto reader = [&]() -> asio::awaitable<void> {
                    for (size_t from; (from = next) < all_ids.size();) {
                      next += kChunksBatch;
                      proto::ChunksRequest request{
                          "bench",
                          {all_ids.begin() + from,
                           all_ids.begin() + std::min(all_ids.size(), from + kChunksBatch)}};
                      auto stream = co_await client.Chunks(std::move(request));
                      while (auto block = co_await stream.next()) bytes += block->data.size();
                    }
                  };
                  static_assert(kChunksCallsInFlight == 4);
                  runtime.block_on([&]() -> asio::awaitable<void> {
                    using namespace asio::experimental::awaitable_operators;
                    if (getenv("QZ_BENCH_ONE_CALL"))
                      co_await reader();
                    else
                      co_await (reader() && reader() && reader() && reader());
                  }());
                });
    double snapshot_ms = best_ms([] {},
                                 [&] {
                                   runtime.block_on([&]() -> asio::awaitable<void> {
                                     auto stream = co_await client.Snapshot({"bench"});
                                     while (auto source = co_await stream.next())
                                       bytes += source->manifest.size();
                                   }());
                                 });
    std::fprintf(stderr, "%zu blocks; Snapshot stream alone %.0f ms\n", all_ids.size(),
                 snapshot_ms);
    std::printf("%.0f\n", ms);
    return 0;
  }
  // The server's frames take about as much memory as the tree: the checkout's own peak is
  // what the high-water mark grows beyond the memory in use before the runs.
  uint64_t before_kib = resident_kib();
  fs::path home = work / "cold-home";
  proto::Dispatch dispatch;
  dispatch.lease = "bench";
  dispatch.repo = "repo";
  Runtime runtime;
  // The runner's own channel (through its relay), unless QZ_BENCH_DIRECT_CHANNEL is set.
  proto::ActionsClient client(
      std::getenv("QZ_BENCH_DIRECT_CHANNEL")
          ? server.channel()
          : runtime.block_on(open_server_channel("http://" + server.address())));
  BlockingWork blocking_work;
  CheckoutCounts counts;
  double ms = best_ms(
      [&] {
        fs::remove_all(home);
        fs::create_directories(home / "job" / "source");
      },
      [&] {
        counts = {};
        runtime.block_on(checkout_workspace(home, home / "job" / "source", client, dispatch, counts,
                                            blocking_work));
      });
  fs::remove_all(home);
  std::fprintf(stderr, "received %llu reused %llu\n", (unsigned long long)counts.bytes_received,
               (unsigned long long)counts.bytes_reused);
  uint64_t peak = peak_kib();
  std::fprintf(stderr, "checkout_peak_kib=%llu\n",
               (unsigned long long)(peak > before_kib ? peak - before_kib : 0));
  std::printf("%.0f\n", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "prepare") return prepare(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "warm") return warm(args[1], args.size() > 2);
    if (args.size() == 2 && args[0] == "cold") return cold(args[1]);
    if (args.size() == 1 && args[0] == "settle") return settle(), 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: checkout_bench prepare <tree> <work> | warm <work> [serial] | cold <work> | "
               "settle\n";
  return 2;
}
