#include "runner/session.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancellable_wait.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/select.hpp"
#include "common/time_limit.hpp"
#include "platform/sysinfo.hpp"
#include "runner/cache_folder.hpp"
#include "runner/channel.hpp"
#include "runner/job/gpu_probe.hpp"
#include "runner/job/job_task.hpp"
#include "runner/job_set.hpp"

namespace qz {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The tick timer: due at once, then on a fixed schedule; missed ticks are due at once
// until the schedule has caught up.
class Ticker {
 public:
  Ticker(asio::io_context::executor_type ex, Clock::duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {}
  bool poll() const { return Clock::now() >= next_; }
  asio::awaitable<void> wait() {
    timer_.expires_at(next_);
    co_await cancellable_wait(timer_.async_wait(asio::deferred));
  }
  void take() { next_ += period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

// The response stream, read by a task of its own into a one-item channel, so that the
// session can look at the next item without waiting and give up a wait without losing
// anything. An item is a dispatch, the end of the stream or the error that failed it.
class ServerMessages {
 public:
  using Item = std::variant<proto::Dispatch, std::monostate, std::exception_ptr>;
  using Items = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

  explicit ServerMessages(proto::ResponseStream<proto::Dispatch> stream)
      : items_(std::make_shared<Items>(Runtime::current().main(), 1)),
        stop_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(
        Runtime::current().main(), read_all(std::move(stream), items_),
        asio::bind_cancellation_slot(stop_->slot(), [stop = stop_](std::exception_ptr) {}));
  }
  // Stops the reader, which drops the stream and so cancels the call.
  ~ServerMessages() { stop_->emit(asio::cancellation_type::terminal); }

  bool poll() {
    if (item_) return true;
    items_->try_receive([&](boost::system::error_code ec, Item item) {
      if (!ec) item_ = std::move(item);
    });
    return item_.has_value();
  }
  asio::awaitable<void> wait() {
    if (auto item = co_await cancellable_wait(items_->async_receive(asio::deferred))) {
      item_ = std::move(*item);
    }
  }
  Item take() { return std::move(*std::exchange(item_, std::nullopt)); }

 private:
  static asio::awaitable<void> read_all(proto::ResponseStream<proto::Dispatch> stream,
                                        std::shared_ptr<Items> items) {
    while (true) {
      Item item;
      try {
        auto next = co_await stream.next();
        if (next) {
          item = std::move(*next);
        } else {
          item = std::monostate{};
        }
      } catch (...) {
        item = std::current_exception();
      }
      // Stopped by the session: nobody reads any more.
      if (co_await cancelled()) co_return;
      bool last = !std::holds_alternative<proto::Dispatch>(item);
      co_await items->async_send(boost::system::error_code{}, std::move(item), asio::use_awaitable);
      if (last) co_return;
    }
  }

  std::shared_ptr<Items> items_;
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::optional<Item> item_;
};

// A GPU probe started at one tick and collected at the next.
using ProbeResult =
    asio::experimental::concurrent_channel<void(boost::system::error_code, uint32_t)>;

// Calls `fn` from a coroutine that owns it, so that a callable whose coroutine refers to
// its own captures stays alive until that coroutine has finished.
template <typename F, typename... Args>
auto call_owned(F fn, Args... args) -> decltype(fn(std::move(args)...)) {
  co_return co_await fn(std::move(args)...);
}

std::shared_ptr<ProbeResult> start_probe(const SessionOptions& options) {
  auto& runtime = Runtime::current();
  auto result = std::make_shared<ProbeResult>(runtime.main(), 1);
  std::function<asio::awaitable<uint32_t>()> probe = options.gpu_probe;
  if (!probe) probe = [] { return gpu_utilization(); };
  // On a strand: the probe's output join runs its parts one at a time.
  asio::co_spawn(asio::make_strand(runtime.workers()), call_owned(std::move(probe)),
                 [result](std::exception_ptr e, uint32_t reading) {
                   result->try_send(boost::system::error_code{}, e ? 0u : reading);
                 });
  return result;
}

// The reading of `probe`, or 0 when it has not finished within `limit`.
asio::awaitable<uint32_t> collect_probe(ProbeResult& probe, Clock::duration limit) {
  auto reading = co_await with_time_limit(limit, probe.async_receive(asio::use_awaitable));
  co_return reading.value_or(0u);
}

uint32_t percent_to_u32(float use) {
  if (!(use >= 0)) return 0;  // negative or not a number
  if (use >= 4294967296.0f) return 4294967295u;
  return uint32_t(use);
}

// Puts `report` into the queue, waiting for room at most `limit`.
asio::awaitable<void> send_within(OutgoingQueue& queue, proto::RunnerReport report,
                                  Clock::duration limit) {
  bool in_time = false;
  try {
    in_time = co_await with_time_limit(limit, queue.send(std::move(report)));
  } catch (const boost::system::system_error&) {
    throw Error("channel closed");
  }
  if (!in_time) throw Error("deadline has elapsed");
}

asio::awaitable<void> send_unlimited(OutgoingQueue& queue, proto::RunnerReport report) {
  try {
    co_await queue.send(std::move(report));
  } catch (const boost::system::system_error&) {
    throw Error("channel closed");
  }
}

// The state of one session's loop.
class Session {
 public:
  Session(std::shared_ptr<const Config> config, fs::path home, const SessionOptions& options,
          proto::ActionsClient client, std::shared_ptr<OutgoingQueue> queue,
          proto::ResponseStream<proto::Dispatch> stream)
      : config_(std::move(config)),
        home_(std::move(home)),
        options_(options),
        client_(std::move(client)),
        queue_(std::move(queue)),
        messages_(std::move(stream)),
        ticker_(Runtime::current().main().get_executor(), options.tick_period),
        jobs_(Runtime::current().main(), Runtime::current().workers()),
        rng_(std::random_device{}()) {}

  ~Session() {
    // Handles are released first, which aborts nothing; the job set aborts every task.
    running_.clear();
    queue_->close();
  }

  asio::awaitable<void> loop() {
    while (true) {
      size_t source = co_await select_random(rng_, ticker_, messages_, jobs_);
      if (source == 0) {
        ticker_.take();
        co_await on_tick();
      } else if (source == 1) {
        auto item = messages_.take();
        if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
        if (std::holds_alternative<std::monostate>(item)) co_return;
        on_dispatch(std::get<proto::Dispatch>(std::move(item)));
      } else {
        jobs_.take();
        co_await on_job_finished();
      }
    }
  }

 private:
  asio::awaitable<void> on_tick() {
    float cpu = cpu_.refresh();
    auto memory = platform::memory_figures();
    if (config_->cap.gpu != 0) {
      if (probe_) {
        gpu_reading_ = co_await collect_probe(*probe_, options_.gpu_wait);
        probe_.reset();
      }
      probe_ = start_probe(options_);
    }
    drop_finished_jobs();
    proto::RunnerReport heartbeat;
    heartbeat.cpu_usage = percent_to_u32(cpu);
    heartbeat.memory_used_mb = (memory.total_bytes - memory.available_bytes) >> 20;
    heartbeat.gpu_usage = gpu_reading_;
    heartbeat.cached_repos = list_cache_entries(home_);
    for (const auto& [lease, handle] : running_) heartbeat.running_leases.push_back(lease);
    heartbeat.heartbeat = true;
    co_await send_within(*queue_, std::move(heartbeat), options_.heartbeat_limit);
  }

  void on_dispatch(proto::Dispatch dispatch) {
    if (dispatch.cancel) {
      auto it = running_.find(dispatch.lease);
      if (it != running_.end()) {
        it->second->abort();
        running_.erase(it);
      }
      return;
    }
    drop_finished_jobs();
    if (running_.size() >= config_->cap.max_jobs) throw Error("No available slot");
    std::string lease = dispatch.lease;
    JobTask task = options_.job_task ? options_.job_task : JobTask(job_task);
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto handle = jobs_.spawn(call_owned(std::move(task), JobInputs{config_, home_, client_, queue_,
                                                                    std::move(dispatch), released}),
                              released);
    running_.insert_or_assign(std::move(lease), std::move(handle));
  }

  asio::awaitable<void> on_job_finished() {
    if (!jobs_.empty()) co_return;
    auto now = options_.prune_clock ? options_.prune_clock() : Clock::now();
    // More than the gap must have passed: exactly the gap is not enough.
    if (last_prune_ && now - *last_prune_ <= options_.prune_gap) co_return;
    last_prune_ = now;
    auto prune = options_.prune;
    fs::path home = home_;
    uint64_t limit = config_->max_cache_gb;
    try {
      co_await spawn_blocking([prune, home, limit] {
        if (prune) {
          prune(home, limit);
        } else {
          prune_cache(home, limit);
        }
      });
    } catch (const std::exception&) {
      // A failed pruning is ignored; it still counts as the last one.
    }
  }

  void drop_finished_jobs() {
    std::erase_if(running_, [](const auto& entry) { return entry.second->finished(); });
  }

  std::shared_ptr<const Config> config_;
  fs::path home_;
  const SessionOptions& options_;
  proto::ActionsClient client_;
  std::shared_ptr<OutgoingQueue> queue_;
  ServerMessages messages_;
  Ticker ticker_;
  JobSet jobs_;
  std::map<std::string, std::shared_ptr<JobHandle>> running_;
  std::optional<Clock::time_point> last_prune_;
  platform::CpuUsage cpu_;
  uint32_t gpu_reading_ = 0;
  std::shared_ptr<ProbeResult> probe_;
  std::mt19937 rng_;
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<const Config> config, fs::path home,
                                  const SessionOptions& options) {
  proto::ActionsClient client = co_await connect_server(config->server, options.channel);
  auto queue = std::make_shared<OutgoingQueue>(Runtime::current().main(), options.queue_capacity);
  Capabilities capabilities = config->cap;
  capabilities.toolchain = toolchain_string(*config);
  proto::RunnerReport hello;
  hello.token = config->token;
  hello.capabilities = capabilities_to_json(capabilities);
  hello.cached_repos = list_cache_entries(home);
  co_await send_unlimited(*queue, std::move(hello));
  auto stream = co_await client.Session(queue);
  std::printf("%s connected\n", config->name.c_str());
  std::fflush(stdout);
  Session session(std::move(config), std::move(home), options, std::move(client), queue,
                  std::move(stream));
  co_await session.loop();
}

}  // namespace qz
