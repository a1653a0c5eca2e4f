/*
 * Tests of the runner's command line parser, which turns a list of arguments into either a Cli or
 * a CliExit holding an exit code, a text and the stream it belongs to. Tests go through the
 * fixture's ok() when a command should come out and through fails() when the parser should end the
 * program, which includes help and version with code 0. The parser also reads QZ_RUNNER_HOME and
 * QZ_RUNNER_TOKEN, so the fixture removes both before each test and a test sets them itself where
 * it needs them. Many tests are tables of argument lists with the expected value or message.
 */
#include "runner/cli.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace qz {
namespace {

// Clears the variables the parser reads and restores them afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QZ_RUNNER_HOME", "QZ_RUNNER_TOKEN"}) {
      // The value is copied into a string before unsetenv, which may make the pointer from getenv
      // invalid.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  // Both are removed first, so a variable that a test set but that was absent before the test ends
  // up absent again.
  void TearDown() override {
    ::unsetenv("QZ_RUNNER_HOME");
    ::unsetenv("QZ_RUNNER_TOKEN");
    for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Puts the program name in front, as in argv, so the tests list just what follows it.
  static std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "qz-runner");
    return parse_cli_args(args);
  }
  // ADD_FAILURE records the failure and goes on, so a default Cli is returned to the caller; the
  // fatal macros cannot be used in a function that returns a value.
  static Cli ok(std::vector<std::string> args) {
    auto result = parse(std::move(args));
    if (auto* exit = std::get_if<CliExit>(&result)) {
      ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->text;
      return {};
    }
    return std::get<Cli>(result);
  }
  // The counterpart of ok(). "Fails" means that no command came out, so the caller still has to
  // check the code: 0 for help and version, 2 for an error.
  static CliExit fails(std::vector<std::string> args) {
    auto result = parse(std::move(args));
    if (!std::holds_alternative<CliExit>(result)) {
      ADD_FAILURE() << "parsed although it should not";
      return {};
    }
    return std::get<CliExit>(result);
  }
  // Adds extra to a complete register command, so a test names just the options it is about.
  // Options already given here, such as --name, cannot be passed again, because a repeat is a
  // parse error.
  static RegisterCommand reg(std::vector<std::string> extra) {
    std::vector<std::string> args{"register", "--server", "http://127.0.0.1:1", "--token", "t",
                                  "--name",   "n"};
    args.insert(args.end(), extra.begin(), extra.end());
    Cli cli = ok(args);
    auto* r = std::get_if<RegisterCommand>(&cli.command);
    // If ok() has already reported a failure, the command may be of another kind; the default
    // value avoids a null dereference.
    return r ? *r : RegisterCommand{};
  }

  // Name and value of the variables that were set before the test. It starts empty each time, as
  // GoogleTest builds a new fixture object for every test.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Only the three required options are given, so the rest of the fields show their defaults.
TEST_F(CliTest, RegisterDefaults) {
  RegisterCommand r = reg({});
  EXPECT_EQ(r.server, "http://127.0.0.1:1");
  EXPECT_EQ(r.token, "t");
  EXPECT_EQ(r.name, "n");
  EXPECT_TRUE(r.labels.empty());
  EXPECT_EQ(r.max_jobs, 1u);
  EXPECT_EQ(r.gpu, 0u);
  EXPECT_EQ(r.executor, "native");
  EXPECT_EQ(r.image, "");
  EXPECT_FALSE(r.launcher.has_value());
  EXPECT_EQ(r.toolchain, "");
}

// Repeated options add to one list in the order given, and spaces are kept. An empty value yields
// one empty label, whereas leaving the option out yields no labels at all, as RegisterDefaults
// checks.
TEST_F(CliTest, LabelsAreSplitAtEveryCommaKeepingEmptyPieces) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{"--labels", "a,b", "--labels", "c"}, {"a", "b", "c"}},
      {{"--labels", "a,,b"}, {"a", "", "b"}},
      {{"--labels", " a ,b"}, {" a ", "b"}},
      {{"--labels", ""}, {""}},
      {{"--labels", "x,"}, {"x", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(reg(c.args).labels, c.labels);
}

TEST_F(CliTest, RegisterValuesAreTakenAsGiven) {
  // 4294967295 is the largest value of 32 unsigned bits. A max-jobs of 0 is kept and not replaced
  // by the default of 1, and an empty image is accepted, unlike an empty launcher.
  RegisterCommand r = reg({"--max-jobs", "0", "--gpu", "4294967295", "--executor", "vm", "--image",
                           "", "--launcher", "/opt/vm", "--toolchain", "msvc"});
  EXPECT_EQ(r.max_jobs, 0u);
  EXPECT_EQ(r.gpu, 4294967295u);
  EXPECT_EQ(r.executor, "vm");
  EXPECT_EQ(r.launcher, std::filesystem::path("/opt/vm"));
  EXPECT_EQ(r.toolchain, "msvc");
  EXPECT_EQ(reg({"--gpu", "2000"}).gpu, 2000u);
  EXPECT_EQ(reg({"--executor", "docker"}).executor, "docker");
}

TEST_F(CliTest, BadRegisterValuesAreParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Each row is added to an otherwise valid command, so it holds the sole fault. 4294967296 is one
  // above the accepted range, and "--name again" is an error because the base command has a name
  // already. Rows with just "error:" leave the exact wording open.
  const Case cases[] = {
      {{"--max-jobs", "4294967296"}, "4294967296 is not in 0..=4294967295"},
      {{"--gpu", "99999999999"}, "99999999999 is not in 0..=4294967295"},
      {{"--max-jobs", "-1"}, "error:"},
      {{"--max-jobs", "many"}, "invalid value 'many'"},
      {{"--max-jobs", ""}, "error:"},
      {{"--executor", "podman"}, "native, docker, vm"},
      {{"--launcher", ""}, "a value is required for '--launcher <LAUNCHER>' but none was supplied"},
      {{"--name", "again"}, "error:"},
      {{"--bogus"}, "error:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"register", "--server", "s", "--token", "t", "--name", "n"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliExit exit = fails(args);
    EXPECT_EQ(exit.code, 2) << c.text;
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_NE(exit.text.find(c.text), std::string::npos) << exit.text;
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with".
    EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << exit.text;
    EXPECT_NE(exit.text.find("Usage:"), std::string::npos) << exit.text;
    EXPECT_NE(exit.text.find("--help"), std::string::npos) << exit.text;
  }
}

TEST_F(CliTest, MissingRequiredOptionsAreListed) {
  CliExit exit = fails({"register", "--server", "s"});
  EXPECT_EQ(exit.code, 2);
  EXPECT_NE(exit.text.find("the following required arguments were not provided:"),
            std::string::npos);
  EXPECT_NE(exit.text.find("--token <TOKEN>"), std::string::npos) << exit.text;
  EXPECT_NE(exit.text.find("--name <NAME>"), std::string::npos) << exit.text;
  // The newline makes this look for an entry that ends its line, as in the list of missing
  // options. A mention of --server followed by more text, as in a usage line, does not count.
  EXPECT_EQ(exit.text.find("--server <SERVER>\n"), std::string::npos) << exit.text;

  // --file is given here, so the digest is the option that has to be reported.
  CliExit update = fails({"update", "--file", "x"});
  EXPECT_NE(update.text.find("--blake3 <BLAKE3>"), std::string::npos) << update.text;
}

TEST_F(CliTest, TokenFallsBackToTheEnvironmentAndTheCommandLineWins) {
  ::setenv("QZ_RUNNER_TOKEN", "from-env", 1);
  // Without --token on the command line, the variable satisfies the required option, so this is no
  // "missing argument" error.
  Cli cli = ok({"register", "--server", "s", "--name", "n"});
  EXPECT_EQ(std::get<RegisterCommand>(cli.command).token, "from-env");
  Cli both = ok({"register", "--server", "s", "--name", "n", "--token", "given"});
  EXPECT_EQ(std::get<RegisterCommand>(both.command).token, "given");
  // Help names the variable and never shows its value.
  CliExit help = fails({"register", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.to_stdout);
  EXPECT_NE(help.text.find("QZ_RUNNER_TOKEN"), std::string::npos) << help.text;
  EXPECT_EQ(help.text.find("from-env"), std::string::npos) << help.text;
}

TEST_F(CliTest, HomeIsGlobalAndFallsBackToTheEnvironment) {
  // --home is accepted on either side of the subcommand word with the same result.
  EXPECT_EQ(ok({"--home", "/h", "run"}).home, std::filesystem::path("/h"));
  EXPECT_EQ(ok({"run", "--home", "/h"}).home, std::filesystem::path("/h"));
  // With neither option nor variable, home stays without a value and the parser fills in no
  // default path.
  EXPECT_FALSE(ok({"run"}).home.has_value());
  ::setenv("QZ_RUNNER_HOME", "/env", 1);
  EXPECT_EQ(ok({"run"}).home, std::filesystem::path("/env"));
  EXPECT_EQ(ok({"run", "--home", "/cli"}).home, std::filesystem::path("/cli"));
}

TEST_F(CliTest, EmptyHomeIsRefused) {
  // Covers the option before and after the subcommand, and the form with an equals sign and
  // nothing behind it.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--home", "", "run"}, {"run", "--home", ""}, {"run", "--home="}}) {
    CliExit exit = fails(args);
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(exit.text.find("a value is required for '--home <HOME>' but none was supplied"),
              std::string::npos)
        << exit.text;
  }
  ::setenv("QZ_RUNNER_HOME", "", 1);
  // An empty variable is refused like an empty option; it is not treated as if it were unset.
  EXPECT_EQ(fails({"run"}).code, 2);
}

TEST_F(CliTest, WordSubcommandsAndHiddenService) {
  EXPECT_TRUE(std::holds_alternative<RunCommand>(ok({"run"}).command));
  EXPECT_TRUE(std::holds_alternative<StatusCommand>(ok({"status"}).command));
  EXPECT_TRUE(std::holds_alternative<UnregisterCommand>(ok({"unregister"}).command));
  // The service subcommand parses like the others, though the help text checked below must not
  // contain the word.
  Cli service = ok({"service", "--home", "/srv"});
  EXPECT_TRUE(std::holds_alternative<ServiceCommand>(service.command));
  EXPECT_EQ(service.home, std::filesystem::path("/srv"));
  CliExit help = fails({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.text.find("register"), std::string::npos);
  EXPECT_NE(help.text.find("Connect in the foreground"), std::string::npos);
  // This searches the entire help text, so using the word "service" in any other description would
  // fail the test too.
  EXPECT_EQ(help.text.find("service"), std::string::npos) << help.text;
  // Three ways to be incomplete or wrong: a surplus word, an unknown subcommand, and a global
  // option with no subcommand.
  EXPECT_EQ(fails({"run", "extra"}).code, 2);
  EXPECT_EQ(fails({"launch"}).code, 2);
  EXPECT_EQ(fails({"--home", "/h"}).code, 2);
}

TEST_F(CliTest, UpdateTakesFileThenDigest) {
  // The two-character digest is accepted, so the parser does not check its length; code that uses
  // the digest cannot count on the parser for that.
  Cli cli = ok({"update", "--file", "new.exe", "--blake3", "ab"});
  auto& u = std::get<UpdateCommand>(cli.command);
  EXPECT_EQ(u.file, std::filesystem::path("new.exe"));
  EXPECT_EQ(u.blake3, "ab");
  EXPECT_EQ(fails({"update", "--file", "", "--blake3", "ab"}).code, 2);
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
  for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                         {"-h"},
                                                         {"help"},
                                                         {"help", "register"},
                                                         {"run", "--help"},
                                                         {"-V"},
                                                         {"--version"}}) {
    CliExit exit = fails(args);
    EXPECT_EQ(exit.code, 0) << args[0];
    EXPECT_TRUE(exit.to_stdout) << args[0];
  }
  // The version is spelled out here and in VersionOnlyOnTheTopLevelCommand, so both have to change
  // together with the program's version.
  EXPECT_EQ(fails({"--version"}).text, "qz-runner 0.5.5\n");
  // No arguments at all also shows the usage, but as an error: code 2, and not on standard output.
  CliExit none = fails({});
  EXPECT_EQ(none.code, 2);
  EXPECT_FALSE(none.to_stdout);
  EXPECT_NE(none.text.find("Usage:"), std::string::npos);
}

// Text values are refused unless they are Unicode (from the command line or the token's
// environment variable); the bytes are not echoed. Paths are taken as the system gives
// them.
TEST_F(CliTest, TextValuesMustBeUnicodeWhilePathsStayAsGiven) {
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  const std::string bad = "a\xFF";
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  // Builds a register command and adds "x" for each required option that extra lacks. With
  // {"--name", bad} it adds --server and --token but no second --name, so the invalid value is the
  // only fault and no repeat error hides it.
  auto reg_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"register"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* required : {"--server", "--token", "--name"}) {
      if (std::find(extra.begin(), extra.end(), required) == extra.end()) {
        args.insert(args.end(), {required, "x"});
      }
    }
    return args;
  };
  const Case cases[] = {
      {reg_with({"--server", bad}), "--server <SERVER>"},
      {reg_with({"--token", bad}), "--token <TOKEN>"},
      {reg_with({"--name", bad}), "--name <NAME>"},
      {reg_with({"--name", "\xC0\x80"}), "--name <NAME>"},  // an overlong form
      {reg_with({"--labels", "ok", "--labels", "x," + bad}), "--labels <LABELS>"},
      {reg_with({"--image", bad}), "--image <IMAGE>"},
      {reg_with({"--toolchain", bad}), "--toolchain <TOOLCHAIN>"},
      {{"update", "--file", "f", "--blake3", bad}, "--blake3 <BLAKE3>"},
  };
  for (const auto& c : cases) {
    CliExit exit = fails(c.args);
    EXPECT_EQ(exit.code, 2) << c.label;
    // Comparing from the start up to "Usage: " leaves no room for the value between the message
    // and the usage.
    EXPECT_EQ(exit.text.rfind(fmt::format("error: invalid value for '{}': invalid UTF-8 was "
                                          "detected\n\nUsage: ",
                                          c.label),
                              0),
              0u)
        << exit.text;
    EXPECT_EQ(exit.text.find('\xFF'), std::string::npos) << "the value is not echoed";
  }
  ::setenv("QZ_RUNNER_TOKEN", bad.c_str(), 1);
  // The message names the --token option even though the bad value came from the environment.
  CliExit from_env = fails({"register", "--server", "s", "--name", "n"});
  EXPECT_EQ(from_env.code, 2);
  EXPECT_NE(from_env.text.find("invalid value for '--token <TOKEN>': invalid UTF-8"),
            std::string::npos)
      << from_env.text;
  // The variable still holds the bad bytes here, so a given token also keeps the variable from
  // being checked.
  Cli given = ok({"register", "--server", "s", "--token", "given", "--name", "n"});
  EXPECT_EQ(std::get<RegisterCommand>(given.command).token, "given") << "the command line wins";
  ::unsetenv("QZ_RUNNER_TOKEN");

  // Valid sequences of two and three bytes pass unchanged, so the rule is about valid UTF-8 and
  // not about plain ASCII.
  Cli unicode = ok({"register", "--server", "s", "--token", "t", "--name", "r\xC3\xA9", "--labels",
                    "\xE2\x82\xAC"});
  EXPECT_EQ(std::get<RegisterCommand>(unicode.command).name, "r\xC3\xA9");
  // The same bytes that are refused as text are kept exactly when the value is a path, in the
  // options and in QZ_RUNNER_HOME alike.
  EXPECT_EQ(ok({"--home", bad, "run"}).home, std::filesystem::path(bad));
  EXPECT_EQ(reg({"--launcher", bad}).launcher, std::filesystem::path(bad));
  EXPECT_EQ(std::get<UpdateCommand>(ok({"update", "--file", bad, "--blake3", "ab"}).command).file,
            std::filesystem::path(bad));
  ::setenv("QZ_RUNNER_HOME", bad.c_str(), 1);
  EXPECT_EQ(ok({"run"}).home, std::filesystem::path(bad));
}

// -V and --version belong to the top-level command: before the subcommand word they
// print the version, after it they are an argument the subcommand does not take.
TEST_F(CliTest, VersionOnlyOnTheTopLevelCommand) {
  // In the last row "run" is the value of --home and not a subcommand, so -V still stands at the
  // top level.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-V", "run"}, {"--home", "/h", "--version", "status"}, {"--home", "run", "-V"}}) {
    CliExit exit = fails(args);
    EXPECT_EQ(exit.code, 0) << args[0];
    EXPECT_EQ(exit.text, "qz-runner 0.5.5\n") << args[0];
  }
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  // Each start runs into the usage line, which shows that the error is reported by the subcommand
  // and not by the top-level command.
  const Case cases[] = {
      {{"run", "-V"}, "error: unexpected argument '-V' found\n\nUsage: qz-runner run"},
      {{"run", "--home", "/h", "--version"},
       "error: unexpected argument '--version' found\n\nUsage: qz-runner run"},
      {{"update", "--file", "f", "--blake3", "ab", "-V"},
       "error: unexpected argument '-V' found\n\nUsage: qz-runner update"},
      {{"register", "--server", "s", "--token", "t", "--name", "n", "--version"},
       "error: unexpected argument '--version' found\n\nUsage: qz-runner register"},
  };
  for (const auto& c : cases) {
    CliExit exit = fails(c.args);
    EXPECT_EQ(exit.code, 2) << c.start;
    EXPECT_FALSE(exit.to_stdout);
    EXPECT_EQ(exit.text.rfind(c.start, 0), 0u) << exit.text;
  }
}

// Each parse error names what was wrong.
TEST_F(CliTest, ParseErrorsNameWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The position decides the wording: a plain word in first place is an unknown subcommand, while
  // the same word after "run" is an unexpected argument. A word that starts with dashes is an
  // unexpected argument in both places. The two --home values on either side of "run" count as one
  // option given twice.
  const Case cases[] = {
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"bogus", "--home", "/h"}, "unrecognized subcommand 'bogus'"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"run", "bogus"}, "unexpected argument 'bogus' found"},
      {{"run", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"--home", "/h"}, "a subcommand is required but one was not provided"},
      {{"register", "--server", "a", "--server", "b", "--token", "t", "--name", "n"},
       "the argument '--server <SERVER>' cannot be used multiple times: a second value 'b' was "
       "given"},
      {{"--home", "/a", "run", "--home", "/b"},
       "the argument '--home <HOME>' cannot be used multiple times: a second value '/b' was "
       "given"},
      // The token's second value is not shown.
      {{"register", "--server", "s", "--token", "t1", "--token", "t2", "--name", "n"},
       "the argument '--token <TOKEN>' cannot be used multiple times\n"},
  };
  for (const auto& c : cases) {
    CliExit exit = fails(c.args);
    EXPECT_EQ(exit.code, 2) << c.message;
    // For the repeated token, the newline in the expected text must follow "times" directly, so a
    // second value appended there would fail the comparison.
    EXPECT_EQ(exit.text.rfind("error: " + c.message, 0), 0u) << exit.text;
    EXPECT_NE(exit.text.find("Usage:"), std::string::npos) << exit.text;
  }
  // The table compares just the start of the text; this looks for the second token in the whole of
  // it, usage included.
  EXPECT_EQ(
      fails({"register", "--server", "s", "--token", "t1", "--token", "secret-2", "--name", "n"})
          .text.find("secret-2"),
      std::string::npos);
}

}  // namespace
}  // namespace qz
