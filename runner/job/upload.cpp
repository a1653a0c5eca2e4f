#include "runner/job/upload.hpp"

#include <algorithm>

#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "common/join.hpp"
#include "common/runtime.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "runner/job/piece_pool.hpp"

namespace qz {

namespace {

// Runs `fn` on the blocking pool. An I/O error keeps its own text; a task that cannot
// deliver its result (cancelled, or ended by something that is not an error of its
// work) becomes "background task failed".
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F fn) {
  try {
    co_return co_await spawn_blocking(std::move(fn));
  } catch (const Error&) {
    throw;
  } catch (const boost::system::system_error&) {
    throw IoError(std::errc::io_error, "background task failed");
  }
}

// Fills `out` completely, continuing short reads; the file ending first is "early eof".
void read_exactly(platform::File& file, std::span<char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    size_t n = file.read_some(std::as_writable_bytes(out.subspan(filled)));
    if (n == 0) throw IoError(std::errc::io_error, "early eof");
    filled += n;
  }
}

asio::awaitable<void> queue_piece(OutputQueue& queue, proto::OutputPiece piece) {
  try {
    co_await queue.send(std::move(piece));
  } catch (const boost::system::system_error&) {
    throw Error("channel closed");
  }
}

}  // namespace

asio::awaitable<void> read_output_files(const std::vector<OutputFile>& listing,
                                        const std::string& lease, OutputQueue& queue) {
  auto pool = PiecePool::create(kUploadPieceBytes, kUploadBuffersKept);
  for (const auto& entry : listing) {
    struct Opened {
      std::shared_ptr<platform::File> file;
      uint64_t length;
    };
    // The file was a regular file when it was listed, but a process the step left behind
    // can put a FIFO or a device in its place: such a thing is refused, never waited on.
    Opened opened = co_await on_blocking_pool([path = entry.path] {
      auto file = std::make_shared<platform::File>(platform::File::open_regular(path));
      uint64_t length = file->size();
      return Opened{std::move(file), length};
    });
    uint64_t remaining = opened.length;
    do {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, kUploadPieceBytes));
      // A piece's buffer may hold an earlier piece's bytes: it is sent only once filled.
      std::shared_ptr<char> buffer;
      if (piece > 0)
        buffer = co_await on_blocking_pool([file = opened.file, piece, pool] {
          std::shared_ptr<char> taken = pool->take();
          read_exactly(*file, std::span(taken.get(), piece));
          return taken;
        });
      remaining -= piece;
      proto::OutputPiece output;
      output.lease = lease;
      output.path = entry.rel_path;
      output.data = std::string_view(buffer.get(), piece);
      output.owner = std::move(buffer);
      output.cache = entry.cache;
      output.executable = entry.executable;
      output.eof = remaining == 0;
      co_await queue_piece(queue, std::move(output));
    } while (remaining > 0);
  }
  try {
    co_await queue.finish();
  } catch (const boost::system::system_error&) {
    throw Error("channel closed");
  }
}

asio::awaitable<void> upload_outputs(const proto::ActionsClient& client,
                                     const std::vector<OutputFile>& listing,
                                     const std::string& lease, std::shared_ptr<OutputQueue> queue) {
  // The first half to fail cancels the other, and its own error is the one reported.
  co_await join_first_error(read_output_files(listing, lease, *queue), client.Upload(queue));
}

}  // namespace qz
