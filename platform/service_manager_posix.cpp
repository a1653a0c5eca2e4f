#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/service_manager.hpp"
#include "platform/unique_name.hpp"

namespace qz::platform {

namespace fs = std::filesystem;

namespace {

ProcessCommand tool(std::string program, std::vector<std::string> args) {
  ProcessCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

std::string unit_name(const std::string& name) { return name + ".service"; }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string quote_service_word(std::string_view word) {
  // Inside double quotes systemd undoes C escapes, "%%" (its specifiers) and "$$" (its
  // variable references); a control character would end or bend the line.
  std::string out = "\"";
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '%' || ch == '$') {
      out.push_back(ch);
      out.push_back(ch);
    } else if (is_control(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string quote_service_program(const fs::path& program) {
  // The program's own path takes specifiers but neither variables nor quotes,
  // backslashes or control characters: systemd refuses such a unit.
  std::string out = "\"";
  for (char ch : program.string()) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"' || ch == '\'' || is_control(c)) {
      throw IoError(std::errc::invalid_argument,
                    "the service manager cannot run a program whose path holds quotes, "
                    "backslashes or control characters")
          .at_path(program);
    }
    if (ch == '%') out.push_back('%');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

bool account_exists(const std::string& account) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != ERANGE) return rc == 0 && found != nullptr;
    buffer.resize(buffer.size() * 2);
  }
}

ProcessCommand create_account_command(const std::string& account) {
  return tool("useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                          "/nonexistent", "--shell", "/usr/sbin/nologin", account});
}

ProcessCommand access_grant_command(const std::string& account, const fs::path& folder) {
  // Read, write and search (X: folders and files that are executable already) on the
  // folder and what it holds, and as default entries, which new files and folders inherit.
  std::string entry = fmt::format("u:{0}:rwX,d:u:{0}:rwX", account);
  return tool("setfacl", {"-R", "-m", entry, folder.string()});
}

std::string service_unit_text(const ServiceRegistration& registration) {
  // KillMode=mixed: a stop request reaches the service's own process only, which ends its
  // build steps itself; whatever is left is killed once the process has ended.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "User={}\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      registration.description, registration.command_line, registration.account);
}

fs::path write_service_unit(const ServiceManagerSettings& settings,
                            const ServiceRegistration& registration) {
  fs::path target = settings.unit_folder / unit_name(registration.name);
  std::string text = service_unit_text(registration);
  File file;
  fs::path temp = create_uniquely(settings.unit_folder, ".tmp", [&](const fs::path& path) {
    try {
      file = File::create_new(path);
    } catch (const IoError& e) {
      if (e.kind() == std::errc::file_exists) throw;
      throw e.at_path(path);
    }
  });
  try {
    file.write_all(text);
    set_file_attributes(file, FileAttributes{0644});
    file.flush();
    file.close();
    // A second name for the finished file: fails, and changes nothing, when a registration
    // of that name exists.
    try {
      hard_link(temp, target);
    } catch (const IoError& e) {
      throw e.at_path(target);
    }
  } catch (...) {
    file = File();
    remove_file_quietly(temp);
    throw;
  }
  remove_file_quietly(temp);
  return target;
}

ProcessCommand enable_service_command(const std::string& name) {
  return tool("systemctl", {"enable", unit_name(name)});
}

ProcessCommand service_request_command(ServiceRequest request, const std::string& name) {
  switch (request) {
    case ServiceRequest::start:
      return tool("systemctl", {"start", "--no-block", unit_name(name)});
    case ServiceRequest::stop:
      return tool("systemctl", {"stop", "--no-block", unit_name(name)});
    case ServiceRequest::query:
      break;
  }
  return tool("systemctl", {"status", "--no-pager", unit_name(name)});
}

bool service_request_succeeded(ServiceRequest request, int exit_code) {
  // `systemctl status` answers 0 for a running service and 3 for one that is not running
  // (stopped or failed); 4 means no such service, and 1 its own failures (no service
  // manager to ask, for one).
  if (request == ServiceRequest::query) return exit_code == 0 || exit_code == 3;
  return exit_code == 0;
}

}  // namespace qz::platform
