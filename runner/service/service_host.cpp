#include "runner/service/service_host.hpp"

#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "platform/os_error.hpp"
#include "runner/commands.hpp"

namespace qz {

void start_service_dispatcher() {
  try {
    platform::run_service_dispatcher(kServiceName, service_main);
  } catch (const IoError& e) {
    throw with_context("IO error in winapi call", e);
  }
}

platform::ServiceStatus running_status() {
  platform::ServiceStatus status;
  status.current_state = platform::kServiceRunning;
  status.controls_accepted = platform::kAcceptStop;
  return status;
}

platform::ServiceStatus stopped_status(uint32_t exit_code) {
  platform::ServiceStatus status;
  status.current_state = platform::kServiceStopped;
  status.controls_accepted = platform::kAcceptNothing;
  status.win32_exit_code = exit_code;
  return status;
}

void service_main(const std::vector<std::string>&) {
  auto queue = make_stop_queue();
  // The handler's state: it lives until the stopped report has been made.
  auto sender = std::make_unique<StopSender>(std::move(queue.first));
  platform::ServiceStatusHandle handle;
  try {
    handle = platform::register_service_control_handler(kServiceName, service_control_handler,
                                                        sender.get());
  } catch (const std::exception&) {
    return;
  }
  platform::set_service_status(handle, running_status());  // a failed report is ignored

  int exit_code = 1;
  {
    std::optional<Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::exception&) {
      // No run time: the body does not run and the exit code stays 1.
    }
    if (runtime) {
      try {
        exit_code = runtime->block_on(service_body(std::move(queue.second)));
      } catch (const std::exception&) {
        exit_code = 1;
      }
    }
  }  // the run time shuts down here, dropping every task still on it

  platform::set_service_status(handle, stopped_status(uint32_t(exit_code)));
  sender.reset();
}

uint32_t service_control_handler(uint32_t control, uint32_t, void*, void* context) {
  switch (control) {
    case platform::kControlInterrogate:
      return platform::kNoError;
    case platform::kControlStop:
      // A stop that finds one queued already is the same stop.
      static_cast<StopSender*>(context)->try_send();
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

}  // namespace qz
