/*
 * Turns the stream of pieces into files, one at a time. The state between pieces is `open`: null
 * when the next piece must name and create a file, set until a piece with eof closes it. Each
 * write is awaited before the next piece is asked for, which keeps the bytes in order.
 */
#include "runner/job/restore.hpp"

#include <memory>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "platform/file.hpp"
#include "runner/job/safe_join.hpp"

namespace qz {

namespace fs = std::filesystem;

asio::awaitable<uint64_t> restore_outputs(proto::ActionsClient client, fs::path workspace,
                                          proto::Dispatch dispatch, BlockingWork& work) {
  uint64_t restored = 0;
  // Shared with the blocking tasks, which may outlive an abandoned restore.
  std::shared_ptr<platform::File> open;
  auto stream = co_await client.Restore({dispatch.lease});
  while (auto piece = co_await stream.next()) {
    if (!open) {
      fs::path target = safe_join(workspace, piece->path);
      // Files restored earlier in this call count too, so a path sent twice fails the second time.
      if (platform::metadata_readable(target))
        throw Error(fmt::format("Cached output conflicts with source {}", piece->path));
      open = co_await work.run([target] {
        if (target.has_parent_path()) platform::create_folders(target.parent_path());
        return std::make_shared<platform::File>(platform::File::create_truncate(target));
      });
    }
    restored += piece->data.size();
    bool last = piece->eof;
    // The task holds its own share of the file and the moved data, not references into this
    // coroutine.
    co_await work.run([open, data = std::move(piece->data), last] {
      open->write_all(std::as_bytes(std::span(data.data(), data.size())));
      if (last) open->close();
    });
    if (last) open.reset();
  }
  if (open) throw Error("Incomplete cache entry");
  co_return restored;
}

}  // namespace qz
