// install, start, stop and status against stand-ins for the service manager's tools put
// first on PATH, with the unit folder in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runner/config.hpp"
#include "runner/service/service_command.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_process.hpp"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

// Sends what the process writes to standard output and standard error into one file
// while it lives, tools started meanwhile included.
class CapturedConsole {
 public:
  explicit CapturedConsole(fs::path file) : file_(std::move(file)) {
    // Text buffered earlier belongs to the old console, so it must go out before the descriptors
    // are switched.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    // Both descriptors are made from this one and share its file offset, so output and error text
    // follow each other without overwriting. Truncation lets the same path serve for one capture
    // after another.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the console back also when an exception ends the capture early.
  ~CapturedConsole() { restore(); }
  // Ends the capture: restoring first flushes the last text into the file, and what is written
  // afterwards goes to the real console.
  std::string text() {
    restore();
    return test::file_text(file_);
  }

 private:
  void restore() {
    // Makes a second call harmless, which is needed because text() restores and the destructor
    // does so again.
    if (saved_out_ < 0) return;
    // Must happen while descriptors 1 and 2 still point to the file, or the buffered rest would
    // reach the console instead.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  fs::path file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

class ServiceCommandTest : public ::testing::Test {
 protected:
  ServiceCommandTest() {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "units");
    fs::create_directories(home);
    // PATH belongs to the whole process, so it is saved here for the destructor to put back.
    original_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + original_path_).c_str(), 1);
    for (const char* tool : {"useradd", "setfacl", "systemctl"}) stand_in(tool, 0);
    options.manager.unit_folder = dir / "units";
    // A name the system does not know makes install go through useradd; the install test later
    // switches to an existing account.
    options.manager.account = "qz-test-no-such-account";
    options.executable = QZ_RUNNER_EXE;
  }
  ~ServiceCommandTest() override { ::setenv("PATH", original_path_.c_str(), 1); }

  // A stand-in that logs its name and arguments (one line, tab-separated), prints one
  // line and ends with `exit_code`.
  void stand_in(const std::string& name, int exit_code) {
    fs::path script = dir / "bin" / name;
    // The log is opened for appending, so the calls of several tools stand in it in the order they
    // ran. Tabs keep an argument with a space recognizable as one: `systemctl enable
    // QZRunner.service` is logged as "systemctl\tenable\tQZRunner.service". Calling this again for
    // the same name replaces the script and its exit code.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf '\\t%s' "
                          << "\"$a\"; done; printf '\\n'; } >> '" << log.string() << "'\n"
                          << "echo '" << name << " speaking'\n"
                          << "exit " << exit_code << "\n";
    // A file written through a stream is not executable, and the tool could not be started without
    // this.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Writes the runner.toml that install asks for; without it, install ends with "Register this
  // runner first".
  void register_runner() {
    Config config;
    config.name = "runner-1";
    config.server = "https://ci.example.com";
    config.token = "credential-1";
    config.cap.workflow_version = 2;
    config.cap.max_jobs = 1;
    config.cap.executor = "native";
    std::ofstream(home / "runner.toml") << config_to_toml(config);
  }
  // The message of the error `action` ends with, or "" for success; the console's text
  // goes to `console`.
  std::string run(ServiceAction action, std::string* console = nullptr) {
    // Covers only the command itself, so a later test failure is printed on the real console.
    CapturedConsole captured(dir / "console");
    std::string message;
    try {
      service_command(home, action, options);
    } catch (const Error& e) {
      message = e.message();
    }
    // Reached after success and after a caught Error alike, so the output of a failing command can
    // be checked too.
    std::string text = captured.text();
    if (console) *console = text;
    return message;
  }
  std::string tool_log() { return fs::exists(log) ? test::file_text(log) : ""; }
  fs::path unit() { return dir / "units" / "QZRunner.service"; }

  TempDir dir;
  // The space shows whether the path stays one argument for setfacl and is quoted in the unit
  // file.
  fs::path home = dir / "runner home";  // a space inside
  fs::path log = dir / "tools.log";
  ServiceCommandOptions options;

 private:
  std::string original_path_;
};

TEST_F(ServiceCommandTest, InstallOnAnUnregisteredHomeRunsNoTool) {
  EXPECT_EQ(run(ServiceAction::install), "Register this runner first");
  // Registration is checked before any change to the system: no account, no grant and no unit
  // file.
  EXPECT_EQ(tool_log(), "");
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServiceCommandTest, InstallMakesTheAccountGrantsAndRegistersTheUnit) {
  register_runner();
  std::string console;
  EXPECT_EQ(run(ServiceAction::install, &console), "");
  const std::string account = "qz-test-no-such-account";
  // Compares the whole log, so the order counts too: account, grant, then enable. The setfacl
  // entry names the account twice, once for what is in the folder now and once, with the "d:"
  // prefix, as the default for what is created there later.
  EXPECT_EQ(tool_log(),
            "useradd\t--system\t--user-group\t--no-create-home\t--home-dir\t/nonexistent\t"
            "--shell\t/usr/sbin/nologin\t" +
                account + "\n" + "setfacl\t-R\t-m\tu:" + account + ":rwX,d:u:" + account +
                ":rwX\t" + home.string() + "\n" + "systemctl\tenable\tQZRunner.service\n");
  // The tools speak on the runner's console; the runner itself says nothing.
  EXPECT_EQ(console, "useradd speaking\nsetfacl speaking\nsystemctl speaking\n");
  EXPECT_EQ(test::file_text(unit()),
            "[Unit]\n"
            "Description=QZ Actions runner\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"" QZ_RUNNER_EXE "\" --home \"" +
                home.string() +
                "\" service\n"
                "User=" +
                account +
                "\n"
                "KillMode=mixed\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Anything else in the unit folder would be a leftover from writing the unit.
  for (const auto& entry : fs::directory_iterator(dir / "units")) {
    EXPECT_EQ(entry.path(), unit()) << "no temporary file is left";
  }

  // An account that exists already is used as it is.
  fs::remove(unit());
  // With the log removed, its first line comes from the second install. The unit was removed above
  // because install refuses to overwrite one.
  fs::remove(log);
  options.manager.account = "root";
  EXPECT_EQ(run(ServiceAction::install), "");
  // rfind with position 0 tests for a prefix: setfacl comes first, so useradd was not run for the
  // existing account.
  EXPECT_EQ(tool_log().rfind("setfacl\t", 0), 0u) << tool_log();
}

TEST_F(ServiceCommandTest, TheWrittenUnitParses) {
  std::string original = std::getenv("PATH");
  ::setenv("PATH", original.substr(original.find(':') + 1).c_str(), 1);
  auto analyze = platform::find_program("systemd-analyze");
  ::setenv("PATH", original.c_str(), 1);
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  register_runner();
  ASSERT_EQ(run(ServiceAction::install), "");
  auto result = run_process(*analyze, {"verify", unit().string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // Complaints about the unit are printed here even where the exit code stays 0.
  EXPECT_EQ(result.err, "");
}

TEST_F(ServiceCommandTest, EachInstallStepFailsWithItsText) {
  struct Case {
    const char* name;
    const char* failing_tool;  // ends with exit code 5; nullptr: none
    bool remove_setfacl;
    bool unit_exists;
    std::string error;
    std::string tools_run;  // the first word of each logged call
    bool unit_left;
  };
  // A failing useradd and a failing setfacl are reported with the same text; tools_run tells the
  // two rows apart.
  const std::string grant = "Cannot grant LocalService access to the runner directory";
  // The rows follow the order of the steps, and tools_run shows where each install stopped. When
  // enabling fails, the unit just written is taken away again. A unit that was there before is
  // found only after the grant, and it stays.
  const Case cases[] = {
      {"account", "useradd", false, false, grant, "useradd", false},
      {"grant", "setfacl", false, false, grant, "useradd setfacl", false},
      {"enable", "systemctl", false, false, "Service manager returned exit code: 5",
       "useradd setfacl systemctl", false},
      {"grant tool missing", nullptr, true, false, "program \"setfacl\" not found", "useradd",
       false},
      {"registered already", nullptr, false, true,
       "File exists (os error 17) at path \"" + unit().string() + "\"", "useradd setfacl", true},
  };
  register_runner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets what the row before changed: an exit code of 5 or a deleted setfacl.
    for (const char* tool : {"useradd", "setfacl", "systemctl"}) stand_in(tool, 0);
    if (c.failing_tool) stand_in(c.failing_tool, 5);
    if (c.remove_setfacl) fs::remove(dir / "bin" / "setfacl");
    if (c.remove_setfacl) ::setenv("PATH", (dir / "bin").c_str(), 1);
    fs::remove(unit());
    if (c.unit_exists) std::ofstream(unit()) << "earlier";
    fs::remove(log);

    EXPECT_EQ(run(ServiceAction::install), c.error);
    std::string run_tools;
    std::istringstream lines(tool_log());
    for (std::string line; std::getline(lines, line);) {
      // Keeps the text before the first tab, which is the tool's name: lines starting
      // "useradd\t--system" and "setfacl\t-R" give "useradd setfacl".
      run_tools += (run_tools.empty() ? "" : " ") + line.substr(0, line.find('\t'));
    }
    EXPECT_EQ(run_tools, c.tools_run);
    EXPECT_EQ(fs::exists(unit()), c.unit_left);
    // The refused install must not have touched the content of the existing unit.
    if (c.unit_exists) EXPECT_EQ(test::file_text(unit()), "earlier");
  }
}

// No runner is registered in this test: unlike install, these actions work without a runner.toml.
TEST_F(ServiceCommandTest, StartStopAndStatusJudgeTheToolsExitCode) {
  struct Case {
    ServiceAction action;
    int exit_code;
    std::string logged;
    std::string error;
  };
  const Case cases[] = {
      {ServiceAction::start, 0, "systemctl\tstart\t--no-block\tQZRunner.service\n", ""},
      {ServiceAction::start, 1, "systemctl\tstart\t--no-block\tQZRunner.service\n",
       "Service manager returned exit code: 1"},
      {ServiceAction::stop, 0, "systemctl\tstop\t--no-block\tQZRunner.service\n", ""},
      {ServiceAction::stop, 5, "systemctl\tstop\t--no-block\tQZRunner.service\n",
       "Service manager returned exit code: 5"},
      // A service that is not running is a state too; no such service is not.
      {ServiceAction::status, 0, "systemctl\tstatus\t--no-pager\tQZRunner.service\n", ""},
      {ServiceAction::status, 3, "systemctl\tstatus\t--no-pager\tQZRunner.service\n", ""},
      {ServiceAction::status, 4, "systemctl\tstatus\t--no-pager\tQZRunner.service\n",
       "Service manager returned exit code: 4"},
      {ServiceAction::status, 1, "systemctl\tstatus\t--no-pager\tQZRunner.service\n",
       "Service manager returned exit code: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged + std::to_string(c.exit_code));
    stand_in("systemctl", c.exit_code);
    // The log is appended to, so it is cleared for each case to hold that case's single call.
    fs::remove(log);
    std::string console;
    EXPECT_EQ(run(c.action, &console), c.error);
    EXPECT_EQ(tool_log(), c.logged);
    // The tool's own output reaches the console whether the action succeeds or fails, with nothing
    // added.
    EXPECT_EQ(console, "systemctl speaking\n");
  }
}

TEST(ServiceManagerError, ExitCodesAsTheProcessLayerWritesThem) {
  EXPECT_EQ(service_manager_error(5).message(), "Service manager returned exit code: 5");
  // The largest positive int is still written in decimal.
  EXPECT_EQ(service_manager_error(0x7fffffff).message(),
            "Service manager returned exit code: 2147483647");
  // As an int this value is negative, -1073741819, and such codes are written in hexadecimal
  // instead of as a negative number.
  EXPECT_EQ(service_manager_error(int(0xC0000005u)).message(),
            "Service manager returned exit code: 0xc0000005");
}

}  // namespace
}  // namespace qz::test
