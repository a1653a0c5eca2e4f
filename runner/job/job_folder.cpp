/*
 * Creates a uniquely named folder and ties its deletion to the job's blocking work. `remove()` and
 * the destructor both queue the deletion behind that work, and `removal_started_` keeps it from
 * being queued twice. The work is held by pointer, so it must outlive the folder object.
 */
#include "runner/job/job_folder.hpp"

#include <system_error>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_name.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

// Deleting is best effort: a file some process still holds can leave part of the folder.
void remove_quietly(const fs::path& path) noexcept {
  try {
    platform::remove_tree(path);
  } catch (const std::exception&) {
  }
}

}  // namespace

JobFolder JobFolder::create(const fs::path& home, BlockingWork& work) {
  fs::path path = platform::create_uniquely(home, "job-", [](const fs::path& candidate) {
    try {
      platform::create_folder(candidate);
    } catch (const IoError& e) {
      if (e.kind() == std::errc::file_exists) throw;
      throw e.at_path(candidate);
    }
  });
  return JobFolder(std::move(path), work);
}

// The source is marked as already removed, so its destructor leaves the folder to the new owner.
JobFolder::JobFolder(JobFolder&& other) noexcept
    : path_(std::move(other.path_)),
      work_(other.work_),
      removal_started_(std::exchange(other.removal_started_, true)) {}

JobFolder::~JobFolder() {
  if (removal_started_) return;
  // The path is copied because the deletion may run after this object is gone.
  work_->after_all([path = path_] { remove_quietly(path); });
}

asio::awaitable<void> JobFolder::remove() {
  removal_started_ = true;
  co_await work_->run_after_all([path = path_] { remove_quietly(path); });
}

}  // namespace qz
