// The runner as the service "QZRunner": the dispatcher that hands the main thread to the
// service manager, the service's entry point, its control handler and its body, which
// races the run loop against a stop request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/service_control.hpp"
#include "runner/service/stop_queue.hpp"
#include "runner/session.hpp"

namespace qz {

inline constexpr const char* kServiceName = "QZRunner";

// The service manager's entry point: registers the control handler, reports running,
// runs the body on a run time of its own and reports stopped with the body's exit code.
// The start arguments are not used.
void service_main(const std::vector<std::string>& args);

// Interrogate: 0. Stop: one signal into the stop queue (`context`, a StopSender) without
// waiting, dropped when one is queued already; 0. Every other control: 120.
uint32_t service_control_handler(uint32_t control, uint32_t event_type, void* event_data,
                                 void* context);

// The status reports of the service.
platform::ServiceStatus running_status();
platform::ServiceStatus stopped_status(uint32_t exit_code);

// What the service body runs on; the product uses the defaults.
struct ServiceBodyOptions {
  // The command line to parse; the process's own when empty.
  std::optional<std::vector<std::string>> args;
  // The run loop's settings; the product's when null.
  const SessionOptions* session = nullptr;
};

// Parses the command line again and races the run loop against the stop queue. Returns
// 0 after a stop or a run loop that ended normally, 1 when the run loop failed or no home
// folder is given (--home or QZ_RUNNER_HOME; there is no fallback here).
asio::awaitable<int> service_body(StopReceiver stop, ServiceBodyOptions options = {});

}  // namespace qz
