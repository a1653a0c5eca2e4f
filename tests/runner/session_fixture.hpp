// A session against the reference server, with a scripted server side, job tasks that
// record what happens to them, and shortened timings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "runner/config.hpp"
#include "runner/session.hpp"
#include "tests/support/reference_server.hpp"
#include "tests/support/run_process.hpp"

namespace qz::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server side of Session: reads report after report and, after each, writes the
// dispatches the test has queued, or ends the stream when asked to.
class SessionScript {
 public:
  void send(pb::Dispatch dispatch) { push(Item{std::move(dispatch), false}); }
  void dispatch(const std::string& lease, const std::string& job = "forever") {
    pb::Dispatch d;
    d.set_lease(lease);
    d.set_job(job);
    send(d);
  }
  void cancel(const std::string& lease) {
    pb::Dispatch d;
    d.set_lease(lease);
    d.set_cancel(true);
    send(d);
  }
  void end() { push(Item{{}, true}); }

  Handler handler() {
    return [this](ServerCall& call) {
      while (auto bytes = call.read_raw()) {
        {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
        for (auto& item : take()) {
          if (item.end) return grpc::Status::OK;
          call.write(item.dispatch);
        }
      }
      return grpc::Status::OK;
    };
  }

  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  struct Item {
    pb::Dispatch dispatch;
    bool end;
  };
  void push(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::deque<Item> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }
  std::mutex mutex_;
  std::deque<Item> items_;
  std::vector<Clock::time_point> arrivals_;
};

// Job tasks that wait (the dispatch's `job` says "forever" or a number of milliseconds)
// and record their start, their end and their abort.
class JobRecorder {
 public:
  JobTask task() {
    return [this](JobInputs inputs) -> asio::awaitable<void> {
      std::string lease = inputs.dispatch.lease;
      note(started_, lease);
      auto wait = inputs.dispatch.job == "forever"
                      ? std::chrono::milliseconds(3'600'000)
                      : std::chrono::milliseconds(std::stoi(inputs.dispatch.job));
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        note(aborted_, lease);
        throw;
      }
      proto::RunnerReport result;
      result.lease = lease;
      result.outcome = "passed";
      co_await inputs.queue->send(std::move(result));
      note(finished_, lease);
    };
  }
  void wait_started(size_t n) { wait(started_, n); }
  void wait_aborted(size_t n) { wait(aborted_, n); }
  void wait_finished(size_t n) { wait(finished_, n); }
  std::vector<std::string> started() { return get(started_); }
  std::vector<std::string> aborted() { return get(aborted_); }

 private:
  void note(std::vector<std::string>& list, const std::string& lease) {
    std::lock_guard lock(mutex_);
    list.push_back(lease);
    changed_.notify_all();
  }
  void wait(std::vector<std::string>& list, size_t n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return list.size() >= n; }))
        << "waited for " << n << " jobs";
  }
  std::vector<std::string> get(std::vector<std::string>& list) {
    std::lock_guard lock(mutex_);
    return list;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_, aborted_, finished_;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    server.on("Session", script.handler());
    config.name = "runner-1";
    config.server = "http://127.0.0.1:" + std::to_string(server.port());
    config.token = "credential-1";
    config.max_cache_gb = 100;
    config.cap.workflow_version = 2;
    config.cap.labels = {"windows", "x64", "x86_64"};
    config.cap.max_jobs = 2;
    config.cap.cpu = 8;
    config.cap.memory_mb = 1024;
    config.cap.executor = "native";
    options.tick_period = 40ms;
    // Generous, so that a loaded machine (a sanitizer build, say) never ends a session by
    // the limit; the tests of the limit itself set their own.
    options.heartbeat_limit = 10s;
    options.pause_between_sessions = 20ms;
    options.job_task = jobs.task();
    options.prune = [this](const std::filesystem::path&, uint64_t) { ++prunes; };
  }

  // Starts the session; the result is "" for success or the message of its error.
  void start() {
    result = std::async(std::launch::async, [this] {
      try {
        runtime.block_on(run_session(std::make_shared<const Config>(config), home.path(), options));
        return std::string();
      } catch (const Error& e) {
        return e.message();
      }
    });
  }
  std::string finish() {
    if (result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      script.end();
    }
    return result.get();
  }

  std::vector<pb::RunnerReport> reports(size_t n) {
    return server.wait_for_requests<pb::RunnerReport>("Session", n);
  }
  // Waits for the next heartbeat after the reports seen so far.
  pb::RunnerReport next_heartbeat() {
    size_t seen = server.requests_raw("Session").size();
    while (true) {
      auto all = reports(++seen);
      if (all.back().heartbeat()) return all.back();
    }
  }

  ReferenceServer server;
  SessionScript script;
  JobRecorder jobs;
  TempDir home;
  Config config;
  SessionOptions options;
  std::atomic<int> prunes{0};
  Runtime runtime{4, 2};
  std::future<std::string> result;
};

}  // namespace qz::test
