// The job task: what the session starts for each accepted dispatch.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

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
};

using JobTask = std::function<asio::awaitable<void>(JobInputs)>;

// The product's job task.
asio::awaitable<void> job_task(JobInputs inputs);

}  // namespace qz
