/*
 * Exercises reading a runner's TOML settings from its home folder, writing them back as TOML, and
 * giving its capabilities as JSON. Reading tests put text in runner.toml inside a temporary
 * folder, then compare the loaded values, or the message and causes of the thrown Error, with
 * exact expectations. Writing tests start from one common Config and change a few fields; one
 * feeds the written text back through the reader to tie both directions together. Many inputs are
 * made by extending or editing shared text fragments, so the spelling and line count of those
 * fragments matter to the expected results.
 */
#include "runner/config.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tests/support/run_process.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The top-level part of a valid file; tests append their own [cap] and [actions].
constexpr std::string_view kTop =
    "name = \"r1\"\n"
    "server = \"https://ci.example:8443\"\n"
    "token = \"secret\"\n"
    "image = \"\"\n"
    "max_cache_gb = 100\n";

// Ends inside the [cap] table, so a bare key appended after it belongs to [cap], while top-level
// keys must go between kTop and this text. It is seven lines long counting the leading blank one;
// the syntax error test counts on that.
constexpr std::string_view kCap =
    "\n[cap]\n"
    "labels = [\"windows\", \"x64\"]\n"
    "max_jobs = 2\n"
    "cpu = 8\n"
    "memory_mb = 8192\n"
    "gpu = 0\n";

// The [cap] and [actions] text that registration writes on an 8-processor, 8192 MiB
// machine with default options.
constexpr std::string_view kRegisteredTail =
    "[cap]\n"
    "workflow_version = 2\n"
    "labels = [\n"
    "    \"windows\",\n"
    "    \"x64\",\n"
    "    \"x86_64\",\n"
    "]\n"
    "max_jobs = 1\n"
    "cpu = 8\n"
    "memory_mb = 8192\n"
    "gpu = 0\n"
    "actions = []\n"
    "executor = \"native\"\n"
    "toolchain = \"\"\n"
    "\n"
    "[actions]\n";

// Fields not set here (image, launcher, gpu, both actions members, toolchain) keep the defaults of
// Config, and the expected texts show those defaults too.
Config registered_config() {
  Config c;
  c.name = "r1";
  c.server = "https://ci.example:8443";
  c.token = "secret";
  c.max_cache_gb = 100;
  c.cap.workflow_version = 2;
  c.cap.labels = {"windows", "x64", "x86_64"};
  c.cap.max_jobs = 1;
  c.cap.cpu = 8;
  c.cap.memory_mb = 8192;
  c.cap.executor = "native";
  return c;
}

class LoadConfig : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before load_config opens it. Opening truncates, so repeated calls in one test replace the
  // earlier text.
  Config load(std::string_view text) {
    std::ofstream(home_ / "runner.toml", std::ios::binary) << text;
    return load_config(home_.path());
  }
  // The message of the error that loading `text` throws.
  std::string load_error(std::string_view text) {
    try {
      load(text);
    } catch (const Error& e) {
      // Also part of what callers check: errors about the content carry no cause, whereas failures
      // to read the file do.
      EXPECT_TRUE(e.causes().empty()) << join_chain(e);
      return e.message();
    }
    // FAIL() returns without a value and would not compile in a function that returns a string.
    ADD_FAILURE() << "loaded:\n" << text;
    return "";
  }
  test::TempDir home_;
};

TEST_F(LoadConfig, MissingFileAsksForRegistrationWithTheOsErrorAsCause) {
  try {
    load_config(home_.path());
    FAIL() << "loaded a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Register this runner first");
    EXPECT_THAT(e.causes(), ElementsAre("No such file or directory (os error 2)"));
  }
}

TEST_F(LoadConfig, UnreadableOrNonUtf8FileAsksForRegistration) {
  try {
    // The byte 0xFF cannot occur in UTF-8. This calls load and not load_error because the error is
    // expected to have a cause, which load_error would report as a failure.
    load("name = \"\xFF\"\n");
    ADD_FAILURE() << "loaded invalid UTF-8";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Register this runner first");
    EXPECT_THAT(e.causes(), ElementsAre("stream did not contain valid UTF-8"));
  }
  fs::create_directory(home_ / "folder");
  // A folder under the file's own name makes the path exist while its content cannot be read as a
  // file.
  fs::create_directory(home_ / "folder" / "runner.toml");
  try {
    load_config(home_ / "folder");
    ADD_FAILURE() << "loaded a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Register this runner first");
    EXPECT_THAT(e.causes(), ElementsAre("Is a directory (os error 21)"));
  }
}

// A FIFO would block every command and a link to a device would grow memory without end:
// only a regular file of at most 16 MiB is read, after following links.
TEST_F(LoadConfig, OnlyARegularFileOfAtMost16MiBIsRead) {
  const std::string valid = std::string(kTop) + std::string(kCap);
  constexpr size_t kLimit = 16 * 1024 * 1024;
  // The padding is one long TOML comment closed by a newline, so the text stays valid at exactly
  // 16777216 bytes and only its size can decide the outcome.
  std::string padded = valid + "#";
  padded.resize(kLimit, 'x');
  padded.back() = '\n';
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string cause;  // empty: the file loads
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file (a character device)"},
      {"one byte over",
       [&](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << padded;
         // Growing the file adds a single zero byte, giving 16777217 bytes. The expected cause is
         // about size, so the limit has to be applied before the content is judged.
         fs::resize_file(p, kLimit + 1);
       },
       "file is larger than 16 MiB (16777216 bytes)"},
      {"link to a regular file",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / "real.toml", std::ios::binary) << valid;
         // A relative link target is resolved from the folder holding the link, so this finds the
         // real.toml written beside it.
         fs::create_symlink("real.toml", p);
       },
       ""},
      {"exactly 16 MiB", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << padded; },
       ""},
  };
  for (const auto& c : cases) {
    // Each case needs a folder of its own, because mkfifo and create_symlink fail if runner.toml
    // already exists.
    test::TempDir home;
    c.make(home / "runner.toml");
    try {
      Config config = load_config(home.path());
      // Getting here is right only for cases with an empty cause; for the others this comparison
      // reports the missing error.
      EXPECT_EQ(c.cause, "") << c.name << " loaded";
      EXPECT_EQ(config.cap.max_jobs, 2u) << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Register this runner first") << c.name;
      EXPECT_THAT(e.causes(), ElementsAre(c.cause)) << c.name;
    }
  }
}

// The corrections are that workflow_version becomes 2 whatever the file says (7 here), and that
// cap.actions is replaced by the sorted keys of [actions], so "zzz" and "gone" give way to "a" and
// "b". Unknown keys at either level are ignored.
TEST_F(LoadConfig, ReadsEveryFieldAndMakesTheTwoCorrections) {
  Config c = load(std::string(kTop) +
                  "launcher = 'C:\\vm\\launch.exe'\n"
                  "unknown_top = [1, 2]\n"
                  "\n[cap]\n"
                  "workflow_version = 7\n"
                  "labels = [\"windows\", \"x64\"]\n"
                  "max_jobs = 4\n"
                  "cpu = 16\n"
                  "memory_mb = 65536\n"
                  "gpu = 2\n"
                  "actions = [\"zzz\", \"gone\"]\n"
                  "executor = \"vm\"\n"
                  "toolchain = \"msvc\"\n"
                  "unknown_cap = { x = 1 }\n"
                  "\n[actions]\n"
                  "b = \"echo b\"\n"
                  "a = \"echo a\"\n");
  EXPECT_EQ(c.name, "r1");
  EXPECT_EQ(c.server, "https://ci.example:8443");
  EXPECT_EQ(c.token, "secret");
  EXPECT_EQ(c.image, "");
  // The file holds this path in single quotes, a TOML literal string in which backslashes are not
  // escapes.
  EXPECT_EQ(c.launcher, fs::path("C:\\vm\\launch.exe"));
  EXPECT_EQ(c.max_cache_gb, 100u);
  EXPECT_EQ(c.cap.workflow_version, 2);
  EXPECT_THAT(c.cap.labels, ElementsAre("windows", "x64"));
  EXPECT_EQ(c.cap.max_jobs, 4u);
  EXPECT_EQ(c.cap.cpu, 16u);
  EXPECT_EQ(c.cap.memory_mb, 65536u);
  EXPECT_EQ(c.cap.gpu, 2u);
  EXPECT_THAT(c.cap.actions, ElementsAre("a", "b"));
  EXPECT_EQ(c.cap.executor, "vm");
  EXPECT_EQ(c.cap.toolchain, "msvc");
  EXPECT_EQ(c.actions, (std::map<std::string, std::string>{{"a", "echo a"}, {"b", "echo b"}}));
}

TEST_F(LoadConfig, OptionalKeysTakeTheirDefaults) {
  Config c = load(std::string(kTop) + std::string(kCap));
  EXPECT_EQ(c.launcher, std::nullopt);
  EXPECT_EQ(c.cap.workflow_version, 2);
  EXPECT_TRUE(c.cap.actions.empty());
  EXPECT_EQ(c.cap.executor, "");
  EXPECT_EQ(c.cap.toolchain, "");
  EXPECT_TRUE(c.actions.empty());

  // An empty launcher is not the same as an absent one: the optional is set and holds an empty
  // path.
  Config empty_launcher = load(std::string(kTop) + "launcher = \"\"\n" + std::string(kCap));
  ASSERT_TRUE(empty_launcher.launcher.has_value());
  EXPECT_EQ(*empty_launcher.launcher, fs::path());
}

// The first bytes are 5A for Z, 5F for the underscore, 61 for a and C3 for the accented letter.
// Comparing them as signed values would wrongly put the last one first.
TEST_F(LoadConfig, ActionsAreOrderedByBytes) {
  Config c = load(std::string(kTop) + std::string(kCap) +
                  "\n[actions]\n\"\xC3\xA9\" = \"1\"\nZ = \"2\"\n_ = \"3\"\na = \"4\"\n");
  EXPECT_THAT(c.cap.actions, ElementsAre("Z", "_", "a", "\xC3\xA9"));
}

TEST_F(LoadConfig, CapacityMustBeOneTo128) {
  auto with_jobs = [](std::string_view jobs) {
    return std::string(kTop) + "[cap]\nlabels = []\nmax_jobs = " + std::string(jobs) +
           "\ncpu = 1\nmemory_mb = 1\ngpu = 0\n";
  };
  EXPECT_EQ(load(with_jobs("1")).cap.max_jobs, 1u);
  EXPECT_EQ(load(with_jobs("128")).cap.max_jobs, 128u);
  EXPECT_EQ(load_error(with_jobs("0")), "Invalid capacity");
  EXPECT_EQ(load_error(with_jobs("129")), "Invalid capacity");
}

TEST_F(LoadConfig, ReadingErrorsArePassedOnWithoutContext) {
  std::string top(kTop), cap(kCap);
  // The line must occur in the text: otherwise find gives npos and erase throws std::out_of_range.
  // The same holds for replace in the next helper.
  auto without = [&](std::string_view line) {
    std::string text = top + cap;
    text.erase(text.find(line), line.size());
    return text;
  };
  auto replaced = [&](std::string_view line, std::string_view by) {
    std::string text = top + cap;
    text.replace(text.find(line), line.size(), by);
    return text;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Position picks the table: text added straight after top is top-level, text added after cap is
  // in [cap]. The numeric cases sit just outside their types, such as 4294967296 for u32 and 256
  // for u8, and 8.0 is refused although it is a whole number.
  const Case cases[] = {
      {without("name = \"r1\"\n"), "missing field `name`"},
      {without("token = \"secret\"\n"), "missing field `token`"},
      {without("image = \"\"\n"), "missing field `image`"},
      {without("max_cache_gb = 100\n"), "missing field `max_cache_gb`"},
      {top, "missing field `cap`"},
      {without("labels = [\"windows\", \"x64\"]\n"), "missing field `labels`"},
      {without("gpu = 0\n"), "missing field `gpu`"},
      {top + "cap = \"big\"\n", "invalid type: string, expected struct Capabilities"},
      {top + "cap = 3\n", "invalid type: integer, expected struct Capabilities"},
      {replaced("name = \"r1\"", "name = 1"), "invalid type: integer, expected a string"},
      {top + "launcher = true\n" + cap, "invalid type: boolean, expected a path string"},
      {replaced("max_jobs = 2", "max_jobs = \"2\""), "invalid type: string, expected u32"},
      {replaced("cpu = 8", "cpu = 8.0"), "invalid type: float, expected u32"},
      {replaced("labels = [\"windows\", \"x64\"]", "labels = \"windows\""),
       "invalid type: string, expected a sequence"},
      {replaced("labels = [\"windows\", \"x64\"]", "labels = [\"windows\", 1]"),
       "invalid type: integer, expected a string"},
      {top + cap + "actions = [1]\n", "invalid type: integer, expected a string"},  // in [cap]
      {top + cap + "executor = []\n", "invalid type: array, expected a string"},
      {top + "actions = 1\n" + cap, "invalid type: integer, expected a map"},
      {top + cap + "\n[actions]\na = 1\n", "invalid type: integer, expected a string"},
      {replaced("max_cache_gb = 100", "max_cache_gb = -1"),
       "invalid value: integer `-1`, expected u64"},
      {replaced("cpu = 8", "cpu = 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {replaced("gpu = 0", "gpu = 0\nworkflow_version = 256"),
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;

  // Bounds that fit are accepted.
  Config wide = load(replaced("cpu = 8", "cpu = 4294967295\nworkflow_version = 255"));
  // This is the largest u32, one below the value refused above. The workflow_version of 255 only
  // has to pass the u8 range check, since loading then sets it to 2.
  EXPECT_EQ(wide.cap.cpu, 4294967295u);
}

TEST_F(LoadConfig, TomlSyntaxErrorsAndDuplicateKeysFail) {
  std::string top(kTop), cap(kCap);
  EXPECT_THAT(load_error(top + "name = \"again\"\n" + cap), HasSubstr("line 6"));
  EXPECT_THAT(load_error(top + cap + "gpu = \n"), HasSubstr("line 13"));
  EXPECT_FALSE(load_error("name = \"unterminated\n").empty());
}

// An array may stand for the [cap] table, with elements in field order: six up to gpu, then three
// that may be left out. For a short array the error gives the zero-based position of the first
// missing required element. An empty one reports 1, not 0, because workflow_version at position 0
// has a default; four elements report 4, where memory_mb belongs. A long array reports its element
// count.
TEST_F(LoadConfig, PositionalCapabilities) {
  std::string top(kTop);
  auto length = [](int position) {
    return fmt::format("invalid length {}, expected struct Capabilities with 9 elements", position);
  };
  EXPECT_EQ(load_error(top + "cap = []\n"), length(1));
  EXPECT_EQ(load_error(top + "cap = [2]\n"), length(1));
  EXPECT_EQ(load_error(top + "cap = [2, [\"a\"], 1, 8]\n"), length(4));
  EXPECT_EQ(load_error(top + "cap = [2, [\"a\"], 1, 8, 64, 0, [], \"\", \"\", 9]\n"), length(10));
  EXPECT_EQ(load_error(top + "cap = [2, \"a\", 1, 8, 64, 0]\n"),
            "invalid type: string, expected a sequence");

  // Six elements are enough, and the version correction applies to this form too, turning 0 into
  // 2.
  Config shortest = load(top + "cap = [0, [\"a\"], 3, 8, 64, 1]\n");
  EXPECT_EQ(shortest.cap.workflow_version, 2);
  EXPECT_THAT(shortest.cap.labels, ElementsAre("a"));
  EXPECT_EQ(shortest.cap.max_jobs, 3u);
  EXPECT_EQ(shortest.cap.cpu, 8u);
  EXPECT_EQ(shortest.cap.memory_mb, 64u);
  EXPECT_EQ(shortest.cap.gpu, 1u);
  EXPECT_EQ(shortest.cap.executor, "");

  Config full = load(top + "cap = [1, [], 1, 2, 3, 4, [\"x\"], \"docker\", \"gcc\"]\n");
  EXPECT_TRUE(full.cap.actions.empty());  // replaced by the (absent) [actions] keys
  EXPECT_EQ(full.cap.executor, "docker");
  EXPECT_EQ(full.cap.toolchain, "gcc");
}

TEST(ConfigToToml, RegisteredConfigHasTheFixedLayout) {
  Config c = registered_config();
  // Top-level keys have to come before the [cap] header, since TOML would otherwise count them as
  // part of that table. The unset launcher gets no line at all.
  EXPECT_EQ(config_to_toml(c),
            "name = \"r1\"\n"
            "server = \"https://ci.example:8443\"\n"
            "token = \"secret\"\n"
            "image = \"\"\n"
            "max_cache_gb = 100\n"
            "\n" +
                std::string(kRegisteredTail));

  c.launcher = fs::path("C:\\vm\\launch.exe");
  // One element stays on the line of its key; with two or more, each gets its own line and a
  // trailing comma.
  c.cap.labels = {"one"};
  c.cap.actions = {"a", "b"};
  c.actions = {{"b", "echo b"}, {"a", "echo a"}};
  std::string text = config_to_toml(c);
  EXPECT_THAT(text, HasSubstr("image = \"\"\nlauncher = \"C:\\\\vm\\\\launch.exe\"\nmax_cache_gb"));
  EXPECT_THAT(text, HasSubstr("\nlabels = [\"one\"]\n"));
  EXPECT_THAT(text, HasSubstr("\nactions = [\n    \"a\",\n    \"b\",\n]\n"));
  EXPECT_THAT(text, testing::EndsWith("\n[actions]\na = \"echo a\"\nb = \"echo b\"\n"));
}

TEST(ConfigToToml, WrittenTextReadsBackTheSameValues) {
  test::TempDir home;
  Config c = registered_config();
  c.name = "quote \" backslash \\ tab \t";
  // Mixes characters that need escaping in TOML (line feed, carriage return, 0x01, 0x7F) with
  // two-byte and four-byte UTF-8 and a run of quotes that would end a multi-line literal string.
  c.token = "line\nfeed\r\x01\x7F \xC3\xA9 \xF0\x9F\x98\x80 '''";
  c.image = "registry.example/img:1";
  c.launcher = fs::path("C:\\Program Files\\vm\\launch.exe");
  c.max_cache_gb = 9223372036854775807u;  // the largest TOML integer
  c.cap.labels = {"a b", "\xC3\xA9"};
  c.cap.max_jobs = 128;
  c.cap.cpu = 4294967295u;
  c.cap.gpu = 3;
  c.cap.toolchain = "C:\\tools\\";
  // These names work as keys only when quoted: a bare x.y would mean key y in a table x, and an
  // empty or spaced bare key is not valid TOML.
  c.actions = {{"build step", "echo \"hi\"\r\nexit 1\n"}, {"", "empty name"}, {"x.y", "dot"}};
  // Must match the sorted keys of c.actions, because loading rebuilds this list from them and the
  // comparison below covers the whole Config.
  c.cap.actions = {"", "build step", "x.y"};

  std::ofstream(home / "runner.toml", std::ios::binary) << config_to_toml(c);
  Config back = load_config(home.path());
  EXPECT_EQ(back, c);

  // The two corrections of a load are all that differs.
  c.cap.workflow_version = 0;
  c.cap.actions = {"stale"};
  std::ofstream(home / "runner.toml", std::ios::binary | std::ios::trunc) << config_to_toml(c);
  back = load_config(home.path());
  EXPECT_EQ(back.cap.workflow_version, 2);
  EXPECT_THAT(back.cap.actions, ElementsAre("", "build step", "x.y"));
}

TEST(ConfigToToml, RefusesTextThatIsNotUnicode) {
  Config c = registered_config();
  c.launcher = fs::path("C:\\vm\\\xFF.exe");
  try {
    config_to_toml(c);
    FAIL() << "wrote a launcher that is not Unicode";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
  // With the bad launcher gone, the token is the only text left to refuse. 0xC3 opens a two-byte
  // sequence that has no second byte.
  c.launcher.reset();
  c.token = "\xC3";
  EXPECT_THROW(config_to_toml(c), Error);
}

TEST(ConfigToToml, RefusesIntegersThatTomlCannotHold) {
  Config c = registered_config();
  // This is 2 to the power 63, one more than the largest signed 64-bit integer, which the round
  // trip test writes successfully.
  c.cap.memory_mb = 9223372036854775808u;
  try {
    config_to_toml(c);
    FAIL() << "wrote an integer that cannot be read back";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "`cap.memory_mb` is too large to be written: 9223372036854775808");
  }
}

TEST(CapabilitiesToJson, CompactInFieldOrder) {
  EXPECT_EQ(capabilities_to_json(registered_config().cap),
            "{\"workflow_version\":2,\"labels\":[\"windows\",\"x64\",\"x86_64\"],\"max_jobs\":1,"
            "\"cpu\":8,\"memory_mb\":8192,\"gpu\":0,\"actions\":[],\"executor\":\"native\","
            "\"toolchain\":\"\"}");

  Capabilities cap;
  // The largest 64-bit unsigned value is written in full here, unlike in TOML, where it would be
  // refused.
  cap.memory_mb = 18446744073709551615u;
  cap.actions = {"a"};
  cap.toolchain = "q\" b\\ \n\x01 \xC3\xA9 /";
  EXPECT_EQ(capabilities_to_json(cap),
            "{\"workflow_version\":0,\"labels\":[],\"max_jobs\":0,\"cpu\":0,"
            "\"memory_mb\":18446744073709551615,\"gpu\":0,\"actions\":[\"a\"],\"executor\":\"\","
            "\"toolchain\":\"q\\\" b\\\\ \\n\\u0001 \xC3\xA9 /\"}");

  cap.executor = "\xFF";
  EXPECT_THROW(capabilities_to_json(cap), Error);
}

}  // namespace
}  // namespace qz
