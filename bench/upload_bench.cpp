// The upload of one file through the runner's upload road (upload_outputs with the real
// ActionsClient, pieces of 1 MiB through the queue of 4) to the reference server on
// loopback, in a process of its own (upload_server), next to a raw loopback TCP copy of
// the same bytes (the file read in 1 MiB pieces and written to a socket whose reader
// drops them). Each is the best of a number of runs (QZ_BENCH_RUNS, default 3;
// QZ_BENCH_VERBOSE prints every run to stderr); both read the file through the page cache.
//
//   upload_bench FILE [upload|tcp|parts]   one side alone (to profile it); parts also
//                                          times the reader and the Upload call apart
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "proto/actions_client.hpp"
#include "runner/channel.hpp"
#include "runner/job/upload.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz;
using boost::asio::ip::tcp;

int runs() {
  int n = std::getenv("QZ_BENCH_RUNS") ? std::atoi(std::getenv("QZ_BENCH_RUNS")) : 3;
  return std::max(n, 1);
}

double time_ms(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double best_ms(const std::function<void()>& run) {
  double best = 1e18;
  for (int i = 0; i < runs(); ++i) best = std::min(best, time_ms(run));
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

// The reference server in a process of its own (upload_server, next to this program), as
// the build service is to a runner: what its receiving side costs (gRPC's read buffers,
// fresh memory on every read) then falls on its own process and not on the runner's
// threads. It reports what each Upload call brought.
class ServerProcess {
 public:
  ServerProcess(Runtime& runtime, const fs::path& program)
      : runtime_(runtime), child_(start(runtime, program)) {
    port_ = std::stoi(line());
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(),
                                     proto::channel_arguments());
  }

  // The pieces and bytes of the next Upload call to end.
  std::pair<size_t, uint64_t> next_upload() {
    std::istringstream in(line());
    size_t pieces = 0;
    uint64_t bytes = 0;
    in >> pieces >> bytes;
    return {pieces, bytes};
  }

 private:
  static platform::ChildProcess start(Runtime& runtime, const fs::path& program) {
    platform::ProcessCommand command;
    command.program = program.string();
    return platform::ChildProcess::start(runtime.main().get_executor(), command);
  }

  std::string line() {
    return runtime_.block_on([&]() -> asio::awaitable<std::string> {
      size_t n = co_await asio::async_read_until(child_.out(), asio::dynamic_buffer(buffer_), '\n',
                                                 asio::use_awaitable);
      std::string text = buffer_.substr(0, n - 1);
      buffer_.erase(0, n);
      co_return text;
    }());
  }

  Runtime& runtime_;
  platform::ChildProcess child_;
  std::string buffer_;
  int port_ = 0;
};

using Task = std::function<asio::awaitable<void>(std::shared_ptr<OutputQueue>)>;

// Runs `task` with a fresh queue of 4 to its end.
void run_upload(Runtime& runtime, const Task& task) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto queue =
        std::make_shared<OutputQueue>(co_await asio::this_coro::executor, kUploadQueueCapacity);
    co_await task(queue);
  }());
}

double best_upload_ms(
    Runtime& runtime, const Task& task, const std::function<void()>& after = [] {}) {
  return best_ms([&] {
    run_upload(runtime, task);
    after();
  });
}

// Where the upload's time goes: the file reader into a queue that is drained and
// dropped at once, and the Upload call fed with ready pieces of the same size.
void print_parts(Runtime& runtime, ServerProcess& server, const proto::ActionsClient& client,
                 const std::vector<OutputFile>& listing, uint64_t size) {
  double reader_ms = best_upload_ms(runtime, [&](auto queue) -> asio::awaitable<void> {
    auto drain = [](std::shared_ptr<OutputQueue> q) -> asio::awaitable<void> {
      while (true) {
        auto [ec, item] = co_await q->channel().async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !item) break;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (read_output_files(listing, "bench", *queue) && drain(queue));
  });
  auto piece = std::make_shared<const std::string>(kUploadPieceBytes, 'x');
  double call_ms = best_upload_ms(
      runtime,
      [&](auto queue) -> asio::awaitable<void> {
        auto feed = [&](std::shared_ptr<OutputQueue> q) -> asio::awaitable<void> {
          for (uint64_t sent = 0; sent < size; sent += kUploadPieceBytes) {
            proto::OutputPiece output;
            output.lease = "bench";
            output.path = "out/data.bin";
            output.owner = piece;
            output.data = *piece;
            output.eof = sent + kUploadPieceBytes >= size;
            co_await q->send(std::move(output));
          }
          co_await q->finish();
        };
        using namespace asio::experimental::awaitable_operators;
        co_await (feed(queue) && client.Upload(queue));
      },
      [&] { server.next_upload(); });
  std::printf("%-44s %9.0f ms\n", "  the reader alone (queue drained at once)", reader_ms);
  std::printf("%-44s %9.0f ms\n", "  the Upload call alone (pieces ready)", call_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && only != "upload" && only != "tcp" && only != "parts")) {
    std::cerr << "usage: upload_bench FILE [upload|tcp|parts]\n";
    return 2;
  }
  try {
    fs::path path = argv[1];
    uint64_t size = fs::file_size(path);
    size_t expected_pieces =
        std::max<uint64_t>(1, (size + kUploadPieceBytes - 1) / kUploadPieceBytes);
    double mib = double(size) / (1 << 20);
    auto print = [&](const char* what, double ms) {
      std::printf("%-44s %9.0f ms %8.0f MiB/s\n", what, ms, mib / ms * 1000);
    };

    Runtime runtime;
    ServerProcess server(runtime, fs::absolute(argv[0]).parent_path() / "upload_server");
    // The runner's own channel (through its relay), unless QZ_BENCH_DIRECT_CHANNEL is set.
    proto::ActionsClient client(
        std::getenv("QZ_BENCH_DIRECT_CHANNEL")
            ? server.channel()
            : runtime.block_on(open_server_channel("http://" + server.address())));
    std::vector<OutputFile> listing = {{path, "out/data.bin", false, false}};
    const std::string lease = "bench";
    Task upload = [&](auto queue) -> asio::awaitable<void> {
      co_await upload_outputs(client, listing, lease, queue);
    };
    // The two take turns, so that a change in the machine's load falls on both alike.
    double tcp_ms = 1e18, upload_ms = 1e18;
    const bool verbose = std::getenv("QZ_BENCH_VERBOSE") != nullptr;
    for (int i = 0; i < runs(); ++i) {
      if (only != "upload" && only != "parts") {
        uint64_t received = 0;
        double ms = time_ms([&] { received = raw_tcp_copy(path); });
        if (verbose) std::fprintf(stderr, "run %d: raw TCP %.0f ms\n", i + 1, ms);
        tcp_ms = std::min(tcp_ms, ms);
        if (received != size) throw std::runtime_error("the raw copy lost bytes");
      }
      if (only != "tcp") {
        double ms = time_ms([&] { run_upload(runtime, upload); });
        if (verbose) std::fprintf(stderr, "run %d: upload %.0f ms\n", i + 1, ms);
        upload_ms = std::min(upload_ms, ms);
        auto [pieces, bytes] = server.next_upload();
        if (pieces != expected_pieces || bytes < size)
          throw std::runtime_error("the server did not receive every piece");
      }
    }
    if (only != "upload" && only != "parts") print("raw loopback TCP copy", tcp_ms);
    if (only != "tcp") print("upload_outputs to the reference server", upload_ms);
    if (only == "parts") print_parts(runtime, server, client, listing, size);
    if (!only.empty()) return 0;

    double ratio = tcp_ms / upload_ms;
    std::printf("%-44s %9.2f x (goal >= 0.7)\n", "upload throughput / raw TCP's", ratio);
    std::printf("summary upload_mib=%.0f tcp_ms=%.0f upload_ms=%.0f ratio=%.2f\n", mib, tcp_ms,
                upload_ms, ratio);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
