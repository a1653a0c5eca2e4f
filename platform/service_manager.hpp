// Registering and controlling a service through the system's service manager: the account
// a service runs as, the grant that lets it use a folder, the registration itself and the
// tool that starts, stops and queries it.
//
// Here the manager is systemd. The account is a system account without login or home,
// made with `useradd` when it does not exist yet; the grant gives it read, write and
// search rights on a folder and everything in it, and the same as default entries so that
// new files and folders inherit them (POSIX ACLs through `setfacl`); the registration is a
// unit file "{name}.service" of type notify, written by this process into a folder that
// only root may change (never into the folder the service works in), and enabled to start
// at boot with `systemctl`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace qz::platform {

// Where registrations are written and which account services run as.
struct ServiceManagerSettings {
  std::filesystem::path unit_folder = "/etc/systemd/system";
  std::string account = "qz-runner";
};

// One word of a service's command line as the manager reads it back unchanged: in double
// quotes, with the characters the manager would otherwise interpret escaped.
std::string quote_service_word(std::string_view word);
// The program word of a service's command line, quoted the same way. Throws IoError
// (invalid-argument kind) for a path the manager cannot run: here one holding quotes,
// backslashes or control characters.
std::string quote_service_program(const std::filesystem::path& program);

bool account_exists(const std::string& account);
// Makes the unprivileged system account `account`.
ProcessCommand create_account_command(const std::string& account);

// Gives `account` modify rights on `folder`, inherited by new files and folders.
ProcessCommand access_grant_command(const std::string& account,
                                    const std::filesystem::path& folder);

struct ServiceRegistration {
  std::string name;          // the service's name, "QZRunner"
  std::string description;   // shown by the manager
  std::string command_line;  // words made with quote_service_word, separated by spaces
  std::string account;       // the account it runs as
};

// The text of the registration's unit file.
std::string service_unit_text(const ServiceRegistration& registration);

// Writes the unit file of `registration` into `settings.unit_folder` (readable by all,
// writable by its owner) and returns its path. It appears complete or not at all; an
// existing registration of that name is never replaced (IoError of the already-exists
// kind, with the path).
std::filesystem::path write_service_unit(const ServiceManagerSettings& settings,
                                         const ServiceRegistration& registration);

// Enables the written registration, so that it starts at boot.
ProcessCommand enable_service_command(const std::string& name);

enum class ServiceRequest { start, stop, query };

// Starts or stops the service without waiting for it to get there, or shows its state.
ProcessCommand service_request_command(ServiceRequest request, const std::string& name);

// Whether the tool's exit code answers the request: for a query, both codes that name a
// state of the service (running, not running); for start and stop, 0 only.
bool service_request_succeeded(ServiceRequest request, int exit_code);

}  // namespace qz::platform
