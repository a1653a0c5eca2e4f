/*
 * Starts a program with fork and execve, its output and error streams tied to two pipes, and
 * collects both streams and the exit status. The constructor leaves the read ends and the pid in
 * the object; `finish` drains the pipes to their end, then reaps the child, and the destructor
 * kills and reaps one that was not finished. `run_process` is those two steps in one expression.
 */
#include "tests/support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace qz::test {

namespace fs = std::filesystem;

BackgroundProcess::BackgroundProcess(const fs::path& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes all four descriptors at execve. The copies dup2 puts on 1 and 2 do not carry
  // the flag, so the program keeps just those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  // `envp` and `argv` point into these strings, so each vector of strings is filled before the
  // first pointer is taken: growth could move them. Building it all before fork also keeps
  // allocation out of the child, where another thread's heap lock could stay held for good.
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. A failed
    // chdir shows up as exit code 126, a failed execve as 127.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, `finish` would never see the end of that stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  pid_ = pid;
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (finished_) return;
  // The kill comes first because `finish` waits without a limit for the streams to end.
  kill(pid_, SIGKILL);
  finish();
}

ProcessResult BackgroundProcess::finish() {
  ProcessResult result;
  // Both pipes are polled together: reading one to its end first could hang once the program fills
  // the other and blocks.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished stream drops out while the
        // other is still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  finished_ = true;
  // Death by a signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  return BackgroundProcess(program, args, options).finish();
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qz-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files and folders left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

}  // namespace qz::test
