// The command tree, declared once and handed to CLI11; CLI11 is kept to this one file
// because it is slow to compile.
#include "runner/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/utf8.hpp"
#include "platform/environment.hpp"

namespace qz {

namespace {

// Turns an argument list into a Cli record, or into a CliExit with the text, stream and exit code
// to end with. parse_cli_args builds the option tree, whose options write strings into Matches,
// runs the parser, and lets convert map the chosen subcommand to a typed command. The validators
// throw UsageError straight through the parser, and the handlers reword the parser's own
// exceptions, so both kinds of failure share one layout. convert relies on the validators having
// run and repeats none of their range checks.
constexpr const char* kVersion = "0.5.5";

// A command-line error raised by the runner's own checks; `command` is the subcommand
// whose usage line is shown, empty for the top level.
struct UsageError {
  std::string message;
  std::string command;
};

// The values the parser fills in, one per option of the tree.
struct Matches {
  std::string home;
  std::string server, token, name;
  std::vector<std::string> labels;
  std::string max_jobs, gpu, executor, image, launcher, toolchain;
  std::string file, blake3;
  std::vector<std::string> help_topic;
};

// Keeps the parser and its destination strings alive together. The options hold references into
// Matches, so it sits on the heap: moving the tree moves the pointers and leaves those references
// valid. help points into app and lives no longer than it.
struct CommandTree {
  std::unique_ptr<CLI::App> app;
  std::unique_ptr<Matches> matches = std::make_unique<Matches>();
  CLI::App* help = nullptr;
};

std::string option_label(const std::string& name, const std::string& value_name) {
  return fmt::format("{} <{}>", name, value_name);
}

// Refuses an empty path value the way the parser refuses a missing value.
CLI::Validator non_empty_path(std::string label, std::string command) {
  // The lambda copies label and command because it runs during parsing, after this call has
  // returned. Throwing UsageError, rather than returning an error text, bypasses the parser's
  // wording and carries the subcommand for the usage line.
  return CLI::Validator(
      [label, command](std::string& value) -> std::string {
        if (value.empty()) {
          throw UsageError{fmt::format("a value is required for '{}' but none was supplied", label),
                           command};
        }
        return {};
      },
      "");
}

// An unsigned 32-bit integer in decimal.
CLI::Validator u32_value(std::string label) {
  return CLI::Validator(
      [label](std::string& value) -> std::string {
        // Tested before std::stoull, which would also take a sign, leading blanks or trailing
        // text: `+5`, `-1` and `5x` stop here, as does an empty value.
        bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits) {
          throw UsageError{fmt::format("invalid value '{}' for '{}': invalid digit found in string",
                                       value, label),
                           "register"};
        }
        unsigned long long n = 0;
        // A 32-bit number needs at most ten digits, and any ten-digit number fits unsigned long
        // long, so the length test keeps std::stoull from throwing out_of_range. 4294967295
        // passes, 4294967296 fails the comparison, and an eleven-character value fails on length
        // alone.
        bool too_large = value.size() > 10;
        if (!too_large) too_large = (n = std::stoull(value)) > 4294967295ull;
        if (too_large) {
          throw UsageError{fmt::format("invalid value '{}' for '{}': {} is not in 0..=4294967295",
                                       value, label, value),
                           "register"};
        }
        return {};
      },
      "");
}

CLI::Validator one_of(std::string label, std::vector<std::string> allowed) {
  return CLI::Validator(
      [label, allowed](std::string& value) -> std::string {
        for (const auto& a : allowed) {
          if (a == value) return {};
        }
        throw UsageError{fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                     label, fmt::join(allowed, ", ")),
                         "register"};
      },
      "");
}

// Text values must be Unicode; the bytes themselves are not echoed (they may be a token).
CLI::Validator utf8_text(std::string label, std::string command) {
  return CLI::Validator(
      [label, command](std::string& value) -> std::string {
        if (!is_valid_utf8(value)) {
          throw UsageError{fmt::format("invalid value for '{}': invalid UTF-8 was detected", label),
                           command};
        }
        return {};
      },
      "");
}

// Adds an option that takes one UTF-8 value and writes it to `into`, which must outlive the
// parser. The subcommand's name goes to the validator so that its error shows the right usage
// line.
CLI::Option* add_text(CLI::App* sub, const char* name, const char* value_name, std::string& into,
                      bool required) {
  auto* opt = sub->add_option(name, into)
                  ->type_name(value_name)
                  ->expected(1)
                  ->check(utf8_text(option_label(name, value_name), sub->get_name()));
  if (required) opt->required();
  return opt;
}

CommandTree cli_command() {
  CommandTree tree;
  auto& m = *tree.matches;
  auto app = std::make_unique<CLI::App>("QZ Actions runner", "qz-runner");
  app->set_version_flag("-V,--version", fmt::format("qz-runner {}", kVersion));
  app->require_subcommand(1, 1);
  app->add_option("--home", m.home)
      ->type_name("HOME")
      ->expected(1)
      ->envname("QZ_RUNNER_HOME")
      ->check(non_empty_path("--home <HOME>", ""));

  auto* reg = app->add_subcommand("register");
  add_text(reg, "--server", "SERVER", m.server, true);
  add_text(reg, "--token", "TOKEN", m.token, true);
  // A token from the environment counts as given, so it satisfies required() and can stay out of
  // the command line.
  reg->get_option("--token")->envname("QZ_RUNNER_TOKEN");
  add_text(reg, "--name", "NAME", m.name, true);
  // Each occurrence takes one value and TakeAll collects them: `--labels a,b --labels c` stores
  // two strings, which split_labels later cuts into three. Without expected(1) a vector option
  // would also swallow the words that follow it.
  reg->add_option("--labels", m.labels)
      ->type_name("LABELS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(utf8_text("--labels <LABELS>", "register"));
  reg->add_option("--max-jobs", m.max_jobs)
      ->type_name("MAX_JOBS")
      ->expected(1)
      ->default_val(std::to_string(1))
      ->check(u32_value("--max-jobs <MAX_JOBS>"));
  reg->add_option("--gpu", m.gpu)
      ->type_name("GPU")
      ->expected(1)
      ->default_val(std::to_string(0))
      ->check(u32_value("--gpu <GPU>"));
  reg->add_option("--executor", m.executor)
      ->type_name("EXECUTOR")
      ->expected(1)
      ->default_val("native")
      ->check(one_of("--executor <EXECUTOR>", {"native", "docker", "vm"}))
      ->description("[possible values: native, docker, vm]");
  add_text(reg, "--image", "IMAGE", m.image, false)->default_val("");
  reg->add_option("--launcher", m.launcher)
      ->type_name("LAUNCHER")
      ->expected(1)
      ->check(non_empty_path("--launcher <LAUNCHER>", "register"));
  add_text(reg, "--toolchain", "TOOLCHAIN", m.toolchain, false)->default_val("");

  app->add_subcommand("run", "Connect in the foreground");
  for (const char* word : {"install", "start", "stop", "status", "pause", "resume", "unregister"}) {
    app->add_subcommand(word);
  }
  auto* update = app->add_subcommand(
      "update", "Install an operator-supplied binary matching its published BLAKE3 digest");
  update->add_option("--file", m.file)
      ->type_name("FILE")
      ->expected(1)
      ->required()
      ->check(non_empty_path("--file <FILE>", "update"));
  add_text(update, "--blake3", "BLAKE3", m.blake3, true);
  app->add_subcommand("service")->group("");
  tree.help = app->add_subcommand("help", "Print this message or the help of the given subcommand");
  tree.help->add_option("subcommand", m.help_topic)->expected(0, 1);

  // The empty filter yields the declared subcommands, not the parsed ones. Fallthrough hands
  // options that a subcommand does not know to the top level, so `qz-runner run --home DIR` works
  // like `qz-runner --home DIR run`.
  for (auto* sub : app->get_subcommands({})) sub->fallthrough();
  tree.app = std::move(app);
  return tree;
}

// Written by hand rather than taken from the parser, so the required options of register and
// update must be kept in step with cli_command.
std::string usage_line(const std::string& command) {
  if (command.empty()) return "qz-runner [OPTIONS] <COMMAND>";
  if (command == "register") {
    return "qz-runner register [OPTIONS] --server <SERVER> --token <TOKEN> --name <NAME>";
  }
  if (command == "update") return "qz-runner update --file <FILE> --blake3 <BLAKE3>";
  return fmt::format("qz-runner {} [OPTIONS]", command);
}

CliExit usage_error(const std::string& message, const std::string& command) {
  std::string hint = command.empty() ? "'--help'" : "'qz-runner " + command + " --help'";
  return CliExit{2, false,
                 fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try {}.\n", message,
                             usage_line(command), hint)};
}

// Without a filter, get_subcommands returns the subcommands met while parsing. The parser records
// one before reading its arguments, so the name is available in the exception handlers too.
std::string chosen_name(const CLI::App& app) {
  auto chosen = app.get_subcommands();
  return chosen.empty() ? std::string() : chosen.front()->get_name();
}

// The message for the options of `sub` that are required and absent.
std::string missing_required(const CLI::App& sub) {
  std::string text = "the following required arguments were not provided:";
  for (const auto* opt : sub.get_options()) {
    if (opt->get_required() && opt->count() == 0) {
      text += "\n  " + option_label(opt->get_name(), opt->get_type_name());
    }
  }
  return text;
}

// Expects text that u32_value accepted, or a declared default. Other text would make std::stoull
// throw an exception that parse_cli_args does not catch, and a larger number would be cut to 32
// bits by the cast.
uint32_t to_u32(const std::string& text) { return static_cast<uint32_t>(std::stoull(text)); }

// Cuts each value at its commas and keeps order, duplicates and empty pieces: `a,,b` gives `a`, an
// empty label and `b`. No values give an empty list.
std::vector<std::string> split_labels(const std::vector<std::string>& values) {
  std::vector<std::string> labels;
  for (const auto& value : values) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // For the last piece comma is npos, so the length is at least what is left of the string,
      // and substr clamps it to the end.
      labels.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return labels;
}

// Turns the parser's matches into `Cli`; `name` is the chosen subcommand.
Cli convert(const CLI::App& app, const Matches& m, const std::string& name) {
  Cli cli;
  if (app.get_option("--home")->count() > 0) cli.home = std::filesystem::path(m.home);
  if (name == "register") {
    RegisterCommand r;
    r.server = m.server;
    r.token = m.token;
    r.name = m.name;
    r.labels = split_labels(m.labels);
    r.max_jobs = to_u32(m.max_jobs);
    r.gpu = to_u32(m.gpu);
    r.executor = m.executor;
    r.image = m.image;
    if (!m.launcher.empty()) r.launcher = std::filesystem::path(m.launcher);
    r.toolchain = m.toolchain;
    cli.command = std::move(r);
  } else if (name == "run") {
    cli.command = RunCommand{};
  } else if (name == "install") {
    cli.command = InstallCommand{};
  } else if (name == "start") {
    cli.command = StartCommand{};
  } else if (name == "stop") {
    cli.command = StopCommand{};
  } else if (name == "status") {
    cli.command = StatusCommand{};
  } else if (name == "pause") {
    cli.command = PauseCommand{};
  } else if (name == "resume") {
    cli.command = ResumeCommand{};
  } else if (name == "unregister") {
    cli.command = UnregisterCommand{};
  } else if (name == "update") {
    cli.command = UpdateCommand{std::filesystem::path(m.file), m.blake3};
  } else if (name == "service") {
    cli.command = ServiceCommand{};
  } else if (name.empty()) {
    throw UsageError{"a subcommand is required but one was not provided", ""};
  } else {
    // help does not get here because parse_cli_args answers it first. A subcommand declared in
    // cli_command without a branch above would end in this error.
    throw UsageError{fmt::format("the subcommand '{}' wasn't recognized", name), ""};
  }
  return cli;
}

std::string unexpected_argument(const std::string& arg) {
  return fmt::format("unexpected argument '{}' found", arg);
}

// What is wrong with a command line that names no subcommand: the first argument that
// the top level did not take, or nothing at all.
std::string without_subcommand(const CLI::App& app) {
  auto rest = app.remaining(true);
  if (rest.empty()) return "a subcommand is required but one was not provided";
  const std::string& first = rest.front();
  if (first.size() > 1 && first[0] == '-') return unexpected_argument(first);
  return fmt::format("unrecognized subcommand '{}'", first);
}

// The version flag as the command line gave it after the subcommand word, or nothing
// when it came before that word (where it belongs to the top-level command).
std::optional<std::string> version_after_subcommand(const std::vector<std::string>& args,
                                                    const std::string& subcommand) {
  // Walks up to the subcommand word. In `-V run` the flag comes first and the result is nothing;
  // in `run -V` the walk stops at `run` and the second loop returns the flag as it was typed.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-V" || arg == "--version") return std::nullopt;
    if (arg == "--home") ++i;  // its value is not a subcommand word
    if (arg == subcommand) break;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-V" || args[i] == "--version") return args[i];
  }
  return "--version";
}

// A one-value option given twice. The second value is named unless it is the token or
// not Unicode text.
std::string given_twice(const CLI::Option& opt, const std::string& label) {
  std::string text = fmt::format("the argument '{}' cannot be used multiple times", label);
  const auto& values = opt.results();
  // The text ends up on standard error, so a repeated token must not appear in it. `--server a
  // --server b` does report the value 'b'.
  if (opt.get_name() != "--token" && values.size() > 1 && is_valid_utf8(values[1])) {
    text += fmt::format(": a second value '{}' was given", values[1]);
  }
  return text;
}

CliExit help_of(const CLI::App& app, const std::string& topic, bool to_stdout, int code) {
  const CLI::App* target = &app;
  if (!topic.empty()) {
    try {
      target = app.get_subcommand(topic);
    } catch (const CLI::OptionNotFound&) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", topic), "");
    }
  }
  // The parser puts the prefix before the command's own name, giving `qz-runner register`; the top
  // level already carries the program's name and needs none.
  std::string prefix = target == &app ? "" : "qz-runner";
  return CliExit{code, to_stdout, target->help(prefix)};
}

}  // namespace

std::variant<Cli, CliExit> parse_cli_args(const std::vector<std::string>& args) {
  CommandTree tree = cli_command();
  CLI::App& app = *tree.app;
  // Read here as well as by the parser, for two decisions made outside it: the bare command below
  // and a variable that is set but empty. With the variable set, a bare command goes to the parser
  // and ends in the missing-subcommand error, not the help.
  std::optional<std::string> env_home = platform::env_var("QZ_RUNNER_HOME");
  if (args.size() <= 1 && !env_home) return help_of(app, "", false, 2);

  // This overload of parse consumes its vector from the back, so the arguments go in last first.
  // Stopping one short of rend drops the program name at the front; an empty list has none to
  // drop.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    // The handler for ParseError must stay last: the other parser exceptions caught here derive
    // from it, and it would take them all. UsageError stands outside that hierarchy.
    app.parse(reversed);
  } catch (const UsageError& e) {
    return usage_error(e.message, e.command);
  } catch (const CLI::CallForHelp&) {
    // --help on a subcommand is reported from the subcommand itself.
    std::string name = chosen_name(app);
    return help_of(app, name == "help" ? "" : name, true, 0);
  } catch (const CLI::CallForAllHelp&) {
    return help_of(app, "", true, 0);
  } catch (const CLI::CallForVersion&) {
    // The version flag belongs to the top-level command; after a subcommand word it is
    // an argument that subcommand does not know.
    std::string name = chosen_name(app);
    if (!name.empty()) {
      if (auto flag = version_after_subcommand(args, name)) {
        return usage_error(unexpected_argument(*flag), name);
      }
    }
    return CliExit{0, true, fmt::format("qz-runner {}\n", kVersion)};
  } catch (const CLI::RequiredError& e) {
    std::string name = chosen_name(app);
    // The parser checks requirements before leftovers, so an unknown word such as `foo` arrives
    // here as a missing subcommand; without_subcommand looks at the leftovers to name it.
    if (name.empty()) return usage_error(without_subcommand(app), "");
    return usage_error(missing_required(*app.get_subcommand(name)), name);
  } catch (const CLI::ExtrasError& e) {
    std::string name = chosen_name(app);
    auto rest = app.remaining(true);
    if (rest.empty()) return usage_error(e.what(), name);
    if (name.empty()) return usage_error(without_subcommand(app), "");
    return usage_error(unexpected_argument(rest.front()), name);
  } catch (const CLI::ArgumentMismatch& e) {
    // "--name: ..." for an option that was given without its value, or more than once.
    std::string what = e.what();
    std::string name = chosen_name(app);
    const CLI::App* owner = name.empty() ? &app : app.get_subcommand(name);
    // The part before the colon is the option's name; a text that yields no known option is shown
    // unchanged below.
    std::string option = what.substr(0, what.find(':'));
    const CLI::Option* opt = owner->get_option_no_throw(option);
    // Because of fallthrough, `run --home` without a value fails on an option that belongs to the
    // top level, not to run.
    if (!opt) opt = app.get_option_no_throw(option);
    if (!opt) return usage_error(what, name);
    std::string label = option_label(opt->get_name(), opt->get_type_name());
    if (opt->count() > 1) return usage_error(given_twice(*opt, label), name);
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", label),
                       name);
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), chosen_name(app));
  }

  std::string name = chosen_name(app);
  // Answered before the empty-home check and before convert, which has no branch for it, so help
  // can be read even while QZ_RUNNER_HOME is set but empty.
  if (tree.help->parsed()) {
    auto& topic = tree.matches->help_topic;
    return help_of(app, topic.empty() ? "" : topic.front(), true, 0);
  }
  // The parser skips an environment value that is set but empty; an empty home folder
  // is refused all the same.
  if (app.get_option("--home")->count() == 0 && env_home && env_home->empty()) {
    return usage_error("a value is required for '--home <HOME>' but none was supplied", "");
  }
  try {
    return convert(app, *tree.matches, name);
  } catch (const UsageError& e) {
    return usage_error(e.message, e.command);
  }
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_cli_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(result);
  std::fputs(exit.text.c_str(), exit.to_stdout ? stdout : stderr);
  std::fflush(nullptr);
  // The local variable named exit hides the function, so the std:: prefix is needed. The call does
  // not return, which is why no Cli is returned on this path.
  std::exit(exit.code);
}

}  // namespace qz
