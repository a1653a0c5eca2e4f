// Running as a service under the system's service manager: the dispatcher that hands the
// main thread to the manager, the control handler it calls, and the status reports.
//
// Here the manager is systemd. A process it started for a notify-type unit finds the
// manager's notify socket in NOTIFY_SOCKET; status reports are datagrams on that socket
// (running: "READY=1"; stop pending: "STOPPING=1"; stopped: "STOPPING=1" and
// "EXIT_STATUS={exit code}"). The manager's stop request is SIGTERM: a signal handler
// only wakes the dispatcher's thread, which then calls the control handler with the stop
// control, so that the handler runs on the dispatcher's thread and never in a signal
// context. A stop that arrives before the handler is registered is delivered right after
// the registration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::platform {

inline constexpr uint32_t kServiceOwnProcess = 0x10;

enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

inline constexpr uint32_t kAcceptNothing = 0;
inline constexpr uint32_t kAcceptStop = 1;

enum ServiceControl : uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

// The handler's answers.
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  uint32_t current_state = kServiceStopped;
  uint32_t controls_accepted = kAcceptNothing;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// The service's entry point: called on a thread of its own with the start arguments (the
// service's name first).
using ServiceMain = void (*)(const std::vector<std::string>& args);

// Called on the dispatcher's thread with a control code, the event type and data (0 and
// null for the controls here) and the context given at registration.
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data,
                                           void* context);

// Connects to the service manager, runs `main` for the service `name` on a new thread and
// serves the manager's controls on the calling thread until `main` has returned. Throws
// IoError when the process was not started by the service manager (no notify socket:
// "Transport endpoint is not connected"), or the manager cannot be reached.
void run_service_dispatcher(const std::string& name, ServiceMain main);

// Where status reports go: handed out by the registration.
struct ServiceStatusHandle {
  int socket = -1;
};

// Registers the control handler of the service `name`, which the running dispatcher
// serves. Throws IoError when no dispatcher serves that service.
ServiceStatusHandle register_service_control_handler(const std::string& name,
                                                     ServiceControlHandler handler, void* context);

// Reports `status` to the service manager; false (errno set) when the report cannot be
// sent or the state has no report on this system.
bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace qz::platform
