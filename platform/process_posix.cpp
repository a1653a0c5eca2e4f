/*
 * Starts child processes with posix_spawn, waits for them, and kills and reaps them. A command is
 * first checked and laid out as argument and environment arrays; it then runs either attached,
 * with the caller's streams and a blocking wait, or behind a handle with two output pipes and a
 * pidfd for asynchronous waiting. Waiting on the handle only observes the exit and leaves the
 * reaping to the handle's release, so that the process id stays reserved for group kills in
 * between. Those kills and the reaping go through a shared leader record, whose lock keeps a
 * signal from reaching a reused id.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_leader_posix.hpp"

extern char** environ;

namespace qz::platform {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // The regular-file test is needed because folders usually carry the execute bit too and would
  // pass access().
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int decode_exit(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  // A child ended by SIGKILL (9) gives 137, as in a shell; decode_status maps a wait status the
  // same way.
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return -1;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns the descriptors made for a start until they are handed over or closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so that the destructor does not close a descriptor that now belongs to the
  // caller.
  int release() { return std::exchange(fd, -1); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the started programs; the copies that dup2 makes
  // on 1 and 2 do not carry the flag. A stray write end in another process would hold back the
  // reader's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw last_os_error();
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void check(int rc) {
  if (rc != 0) throw IoError(rc);
}

// The operating system takes NUL-terminated texts: a NUL inside one would silently cut
// it short, and a variable name holding '=' would set another variable.
void check_command(const ProcessCommand& command) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(command.program)) {
    throw IoError(std::errc::invalid_argument, "program name holds a NUL character");
  }
  for (const auto& arg : command.args) {
    if (has_nul(arg)) throw IoError(std::errc::invalid_argument, "argument holds a NUL character");
  }
  if (!command.environment) return;
  for (const auto& [name, value] : *command.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      throw IoError(std::errc::invalid_argument,
                    fmt::format("invalid environment variable \"{}\"", name));
    }
  }
}

}  // namespace

std::optional<fs::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // A name with a slash skips the search and is not tested here, so a bad path only shows up as an
  // error of posix_spawn.
  if (program.find('/') != std::string::npos) return fs::path(program);
  std::optional<std::string> path = env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  // With PATH "/opt/bin::/bin" this tries /opt/bin, skips the empty entry, tries /bin, and then
  // finds no further colon and gives up.
  while (true) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

struct SpawnTexts {
  fs::path file;
  std::vector<std::string> argv_strings;
  std::vector<char*> argv;
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  // An empty list means that the command named no environment, so the child inherits this
  // process's own. A given but empty environment still holds the closing null pointer, and the
  // child then starts with no variables.
  char** environment() { return envp.empty() ? environ : envp.data(); }
};

// Checks the command, finds the program and lays out its argument and environment lists.
void prepare_spawn(const ProcessCommand& command, SpawnTexts& texts) {
  check_command(command);
  std::optional<fs::path> file = find_program(command.program);
  if (!file) {
    throw IoError(std::errc::no_such_file_or_directory,
                  fmt::format("program \"{}\" not found", command.program));
  }
  texts.file = *file;
  texts.argv_strings = {command.program};
  texts.argv_strings.insert(texts.argv_strings.end(), command.args.begin(), command.args.end());
  // Pointers are taken only once all strings are in place: a growing vector moves its strings, and
  // short ones keep their text inside the object. The lists must stay unchanged until posix_spawn
  // has returned.
  for (auto& s : texts.argv_strings) texts.argv.push_back(s.data());
  texts.argv.push_back(nullptr);
  if (command.environment) {
    for (const auto& [name, value] : *command.environment)
      texts.env_strings.push_back(name + "=" + value);
    for (auto& s : texts.env_strings) texts.envp.push_back(s.data());
    texts.envp.push_back(nullptr);
  }
}

// The child starts with no blocked signals and SIGPIPE at its default, whatever the
// runner's threads have set for themselves.
short reset_signals(SpawnSetup& setup) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  // The two settings take effect only when these flags are set on the attributes, which the caller
  // does after adding its own flags.
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

}  // namespace

// A wait status as the runner reports it: the exit code, or 128 plus the signal number.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_attached(const ProcessCommand& command) {
  SpawnTexts texts;
  prepare_spawn(command, texts);
  SpawnSetup setup;
  short flags = reset_signals(setup);
  if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 asks for a new group whose id is the child's own process id.
    check(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  check(posix_spawnattr_setflags(&setup.attr, flags));
  // The child writes to the same streams, so text still buffered here has to go out first to
  // appear ahead of the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, texts.file.c_str(), nullptr, &setup.attr, texts.argv.data(),
                         texts.environment());
  if (rc != 0) throw IoError(rc).at_path(texts.file);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw last_os_error();
  }
  return decode_status(status);
}

std::string exit_status_text(int code) {
  auto bits = uint32_t(code);
  // Codes with the top bit set are shown in hexadecimal: -1 becomes 0xffffffff, while 137 stays
  // 137.
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor)
    : pidfd_(executor), out_(executor), err_(executor) {}

ChildProcess ChildProcess::start(const asio::any_io_executor& executor,
                                 const ProcessCommand& command) {
  SpawnTexts texts;
  prepare_spawn(command, texts);

  Fd out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  // The child reads end of file at once instead of taking input meant for this process.
  check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, 1));
  check(posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, 2));
  short flags = reset_signals(setup);
  if (command.working_folder) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_folder->c_str()));
  }
  if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  check(posix_spawnattr_setflags(&setup.attr, flags));

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, texts.file.c_str(), &setup.actions, &setup.attr, texts.argv.data(),
                         texts.environment());
  if (rc != 0) {
    // The folder change runs in the child, and its failure comes back through the same return code
    // as a failed exec. Looking at the folder afterwards decides which path the error names.
    if (command.working_folder && !is_folder(*command.working_folder)) {
      throw IoError(rc).at_path(*command.working_folder);
    }
    throw IoError(rc).at_path(texts.file);
  }

  ChildProcess child(executor);
  child.pid_ = pid;
  child.own_group_ = command.new_process_group;
  child.leader_ = std::make_shared<detail::ProcessLeader>(pid, command.new_process_group);
  // The handle already owns the running child here, so an error from now on still gets it killed
  // and reaped. The id cannot have been reused, since nothing has reaped the child yet.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    IoError error = last_os_error();
    child.release();  // kills and reaps without a descriptor
    throw error;
  }
  child.pidfd_.assign(pidfd);
  // Only the read ends are handed over. The write ends close when this function returns; if this
  // process kept them open, the readers would never see end of file.
  child.out_.assign(out_read.release());
  child.err_.assign(err_read.release());
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      leader_(std::move(other.leader_)),
      exit_code_(other.exit_code_),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed if it may still run, and its reaping done or arranged,
    // before the members that this needs are overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    leader_ = std::move(other.leader_);
    exit_code_ = other.exit_code_;
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (!leader_) return;
  // Taking the record out first makes a second release do nothing, just as a moved-from handle,
  // whose record is null, does nothing in its destructor.
  std::shared_ptr<detail::ProcessLeader> leader = std::move(leader_);
  pid_ = -1;
  // A group leader takes its whole group with it, also after its own exit; a child
  // without a group is killed only while it may still run.
  if (leader->own_group || !exit_code_) leader->kill();
  // Succeeds at once when the child has already ended, for example after a completed wait(), which
  // leaves a zombie behind.
  if (leader->try_reap()) return;
  if (!pidfd_.is_open()) {
    leader->reap_blocking();  // SIGKILL has been sent, so this wait is short
    return;
  }
  // Reap it once it is gone, without holding up the caller.
  auto descriptor = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd_));
  // The handler's captures keep the pidfd open and the record alive after the handle is gone; the
  // pidfd becomes readable when the child ends.
  descriptor->async_wait(
      asio::posix::descriptor_base::wait_read,
      [descriptor, leader](const boost::system::error_code&) { leader->try_reap(); });
}

void ChildProcess::kill() noexcept {
  if (leader_) leader_->kill();
}

asio::awaitable<int> ChildProcess::wait() {
  while (!exit_code_) {
    co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    // Looks at the exit without reaping: the id stays reserved until the handle goes.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw last_os_error();
    // With WNOHANG, waitid also succeeds when there is no exit to report and then leaves si_pid at
    // the 0 set above, in which case the loop waits again.
    if (info.si_pid == pid_) exit_code_ = decode_exit(info);
  }
  co_return *exit_code_;
}

namespace detail {

void ProcessLeader::kill() noexcept {
  std::lock_guard lock(mutex_);
  // A negative id addresses the whole group. The lock spans both the test and the signal, so that
  // no reaping through this record can free the id between them.
  if (!reaped_) ::kill(own_group ? -pid : pid, SIGKILL);
}

bool ProcessLeader::try_reap() noexcept {
  std::lock_guard lock(mutex_);
  if (!reaped_) {
    int status = 0;
    pid_t r;
    do {
      // A result of 0 means the child is still running; the record then stays unreaped and can
      // still be signalled.
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: it has been reaped some other way; either way it is gone.
    reaped_ = r == pid || (r < 0 && errno == ECHILD);
  }
  return reaped_;
}

void ProcessLeader::reap_blocking() noexcept {
  // The lock is held for the whole wait, so a kill() from another thread blocks until the child is
  // reaped and then does nothing.
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace detail

}  // namespace qz::platform
