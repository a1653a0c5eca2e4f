// The job task: what the session starts for each accepted dispatch. It is a frame around
// the job's run that never lets an error escape: every error becomes the job's failure
// line and a failed result, except after an abort, when nothing more is sent.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "proto/actions_client.hpp"
#include "proto/messages.hpp"
#include "proto/request_queue.hpp"
#include "runner/config.hpp"
#include "runner/job/job_log.hpp"

namespace qz {

namespace asio = boost::asio;

// What a job task is given: the shared configuration, the home folder, a copy of the
// session's client (the same connection), a sender of the outgoing queue and the
// dispatch itself. The task puts its log and its result into the queue; an aborted task
// sends nothing more.
struct JobInputs {
  std::shared_ptr<const Config> config;
  std::filesystem::path home;
  proto::ActionsClient client;
  std::shared_ptr<OutgoingQueue> queue;
  proto::Dispatch dispatch;
  // Set by the task as it queues its result, its last act: the server may answer that
  // result with the next dispatch before the task has ended, and the slot is free by then.
  std::shared_ptr<std::atomic<bool>> slot_released;
};

using JobTask = std::function<asio::awaitable<void>(JobInputs)>;

struct JobTotals;

// The run a job task frames: it logs through the job log, fills the totals and throws
// the error that failed the job.
using JobBody = std::function<asio::awaitable<void>(JobInputs&, JobLog&, JobTotals&)>;

// The failure line of the job log: "✗ ", the error's message and every cause joined by
// ": ", then a line end.
std::string failure_line(const Error& error);

// The frame: runs `body`, then, unless the task has been aborted meanwhile, logs the
// failure line when `body` failed (a line that cannot be queued is dropped, and so is the
// result) and queues the result ("passed" or "failed" with the totals), waiting for room
// without a limit; a closed queue drops it without a word. Nothing escapes it.
asio::awaitable<void> run_job_task(JobInputs inputs, JobBody body);

// The product's job task: the frame around run_job.
asio::awaitable<void> job_task(JobInputs inputs);

}  // namespace qz
