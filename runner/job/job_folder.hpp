// The job folder: "job-" and 6 random letters and digits directly under the home folder,
// holding the job's workspace ("source") and the steps' home ("profile"). It is removed
// on every end of the run, abort included.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_work.hpp"

namespace qz {

namespace asio = boost::asio;

class JobFolder {
 public:
  // Creates a new job folder under `home` (exclusively, drawing another name while the
  // drawn one exists). Throws IoError: the file system's error followed by " at path " and
  // the folder tried, or "too many temporary files exist at path " and the home folder.
  // `work` is the job's blocking work that may write into the folder.
  static JobFolder create(const std::filesystem::path& home, BlockingWork& work);

  JobFolder(JobFolder&& other) noexcept;
  JobFolder& operator=(JobFolder&&) = delete;
  // A folder not removed through remove() (the run was dropped where it stood) is
  // handed to the blocking pool for removal once the job's blocking work has ended.
  ~JobFolder();

  const std::filesystem::path& path() const noexcept { return path_; }

  // Removes the folder and everything in it once no blocking work of the job runs any
  // more (a rebuild that is still writing, say), on the blocking pool, and waits for it;
  // problems while deleting are ignored. When the wait is cancelled it returns at once
  // and the removal still runs in its turn.
  asio::awaitable<void> remove();

 private:
  JobFolder(std::filesystem::path path, BlockingWork& work)
      : path_(std::move(path)), work_(&work) {}

  std::filesystem::path path_;
  BlockingWork* work_;
  bool removal_started_ = false;
};

}  // namespace qz
