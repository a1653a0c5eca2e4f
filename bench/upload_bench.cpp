// The upload of one file through the runner's upload road (upload_outputs with the real
// ActionsClient, pieces of 1 MiB through the queue of 4) to the reference server on
// loopback, next to a raw loopback TCP copy of the same bytes (the file read in 1 MiB
// pieces and written to a socket whose reader drops them). Each is the best of a number
// of runs (QZ_BENCH_RUNS, default 3); both read the file through the page cache.
//
//   upload_bench FILE [upload|tcp]     (one side alone, to profile it)
//
// Prints both times, their throughputs and the ratio of the upload's throughput to the
// raw copy's, then one "summary" line of key=value figures for bench/compare.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.hpp"
#include "platform/file.hpp"
#include "proto/actions_client.hpp"
#include "runner/job/upload.hpp"
#include "tests/support/reference_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz;
using boost::asio::ip::tcp;

double best_ms(const std::function<void()>& run) {
  int runs = std::getenv("QZ_BENCH_RUNS") ? std::atoi(std::getenv("QZ_BENCH_RUNS")) : 3;
  double best = 1e18;
  for (int i = 0; i < std::max(runs, 1); ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// The file in 1 MiB reads into a loopback socket; the listening side reads and drops.
// Returns the bytes the reader received.
uint64_t raw_tcp_copy(const fs::path& path) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::atomic<uint64_t> received = 0;
  std::thread sink([&] {
    tcp::socket socket = acceptor.accept();
    std::vector<char> buffer(kUploadPieceBytes);
    boost::system::error_code ec;
    uint64_t total = 0;
    while (true) {
      size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      total += n;
    }
    received = total;
  });
  tcp::socket out(io);
  out.connect(acceptor.local_endpoint());
  platform::File file = platform::File::open_read(path);
  std::string piece(kUploadPieceBytes, '\0');
  while (size_t n = file.read_full(std::as_writable_bytes(std::span(piece))))
    boost::asio::write(out, boost::asio::buffer(piece.data(), n));
  out.shutdown(tcp::socket::shutdown_send);
  sink.join();
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && only != "upload" && only != "tcp")) {
    std::cerr << "usage: upload_bench FILE [upload|tcp]\n";
    return 2;
  }
  try {
    fs::path path = argv[1];
    uint64_t size = fs::file_size(path);
    size_t expected_pieces =
        std::max<uint64_t>(1, (size + kUploadPieceBytes - 1) / kUploadPieceBytes);

    uint64_t tcp_bytes = size;
    double tcp_ms = 0;
    if (only != "upload") tcp_ms = best_ms([&] { tcp_bytes = raw_tcp_copy(path); });
    if (tcp_bytes != size) throw std::runtime_error("the raw copy lost bytes");
    if (only == "tcp") {
      std::printf("raw loopback TCP copy: %.0f ms\n", tcp_ms);
      return 0;
    }

    test::ReferenceServer server;
    std::atomic<size_t> pieces = 0;
    std::atomic<uint64_t> frame_bytes = 0;
    server.on("Upload", [&](test::ServerCall& call) {
      size_t count = 0;
      uint64_t bytes = 0;
      while (auto n = call.skip()) {
        ++count;
        bytes += *n;
      }
      pieces = count;
      frame_bytes = bytes;
      call.write_raw("");  // the Ack
      return grpc::Status::OK;
    });
    Runtime runtime;
    proto::ActionsClient client(server.channel());
    std::vector<OutputFile> listing = {{path, "out/data.bin", false, false}};
    double upload_ms = best_ms([&] {
      runtime.block_on([&]() -> asio::awaitable<void> {
        auto queue =
            std::make_shared<OutputQueue>(co_await asio::this_coro::executor, kUploadQueueCapacity);
        co_await upload_outputs(client, listing, "bench", queue);
      }());
    });
    if (only == "upload") {
      std::printf("upload_outputs: %.0f ms\n", upload_ms);
      return 0;
    }
    if (pieces != expected_pieces || frame_bytes < size)
      throw std::runtime_error("the server did not receive every piece");

    double mib = double(size) / (1 << 20);
    double ratio = tcp_ms / upload_ms;
    std::printf("%-44s %9.0f ms %8.0f MiB/s\n", "raw loopback TCP copy", tcp_ms,
                mib / tcp_ms * 1000);
    std::printf("%-44s %9.0f ms %8.0f MiB/s\n", "upload_outputs to the reference server", upload_ms,
                mib / upload_ms * 1000);
    std::printf("%-44s %9.2f x (goal >= 0.7)\n", "upload throughput / raw TCP's", ratio);
    std::printf("summary upload_mib=%.0f tcp_ms=%.0f upload_ms=%.0f ratio=%.2f\n", mib, tcp_ms,
                upload_ms, ratio);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
