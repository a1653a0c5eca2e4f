/*
 * Turns a service action into commands for the platform's service manager and their exit codes
 * into errors. Start, stop and status take one command each; install first prepares an account and
 * its access to the home folder, then writes a unit and enables it, stopping at the first step
 * that fails.
 */
#include "runner/service/service_command.hpp"

#include "platform/file.hpp"
#include "platform/own_process.hpp"
#include "platform/process.hpp"
#include "runner/config.hpp"
#include "runner/service/service_host.hpp"

namespace qz {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGrantFailed = "Cannot grant LocalService access to the runner directory";

void install(const fs::path& home, const fs::path& executable,
             const ServiceCommandOptions& options) {
  // Only a registered runner can be installed; what was loaded is not used further.
  load_config(home);

  const auto& account = options.manager.account;
  // An existing account is kept, so a repeated install skips this step. Failing to create one
  // gives the same message as a failed grant.
  if (!platform::account_exists(account)) {
    if (platform::run_attached(platform::create_account_command(account)) != 0) {
      throw Error(kGrantFailed);
    }
  }
  if (platform::run_attached(platform::access_grant_command(account, home)) != 0) {
    throw Error(kGrantFailed);
  }

  platform::ServiceRegistration registration{kServiceName, "QZ Actions runner",
                                             service_command_line(executable, home), account};
  fs::path unit = platform::write_service_unit(options.manager, registration);
  // Registration is one step: when it cannot be enabled, the service is not left behind
  // half made. The grant stays.
  int code;
  try {
    code = platform::run_attached(platform::enable_service_command(kServiceName));
  } catch (...) {
    // Enabling can fail by throwing, as here, or with a non-zero code, as below; both ways must
    // remove the unit.
    platform::remove_file_quietly(unit);
    throw;
  }
  if (code != 0) {
    platform::remove_file_quietly(unit);
    throw service_manager_error(code);
  }
}

void request(platform::ServiceRequest request) {
  int code = platform::run_attached(platform::service_request_command(request, kServiceName));
  // Which codes count as success depends on the request, so the platform decides; install's plain
  // test for zero is not used here.
  if (!platform::service_request_succeeded(request, code)) throw service_manager_error(code);
}

}  // namespace

Error service_manager_error(int exit_code) {
  return Error("Service manager returned " + platform::exit_status_text(exit_code));
}

std::string service_command_line(const fs::path& executable, const fs::path& home) {
  // The service body parses its arguments to find the home folder and ends with 1 when there is
  // none, so "--home" must stay in this line.
  return platform::quote_service_program(executable) + " --home " +
         platform::quote_service_word(home.string()) + " service";
}

void service_command(const fs::path& home, ServiceAction action,
                     const ServiceCommandOptions& options) {
  // Every subcommand needs the executable's path, also those that do not use it.
  fs::path executable = options.executable ? *options.executable : platform::executable_path();
  switch (action) {
    case ServiceAction::install:
      return install(home, executable, options);
    case ServiceAction::start:
      return request(platform::ServiceRequest::start);
    case ServiceAction::stop:
      return request(platform::ServiceRequest::stop);
    case ServiceAction::status:
      return request(platform::ServiceRequest::query);
  }
  // Reached only by a value outside the four actions, since each case returns.
  throw Error("Invalid service command");
}

void service_command(const fs::path& home, ServiceAction action) {
  service_command(home, action, ServiceCommandOptions{});
}

}  // namespace qz
