/*
 * Pins down how a job definition in JSON is read into a Job: which documents are refused, with
 * what text and at which line and column, and what values the accepted ones give. The refusals
 * form a table: error_of runs parse_job and returns the message, at computes the position from a
 * piece of the document, and the two are compared as one string. Accepted documents come in object
 * form, in array form and in mixtures of both. The nesting limit is tried on json::Cursor
 * directly, whose calls have to follow the brackets of the text.
 */
#include "runner/job/job.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "runner/job/json_cursor.hpp"

namespace qz {
namespace {

// These keys stand in the order in which the unknown-field message lists them, which is also the
// element order of the array form, from resource_group to timeout_seconds. Messages are compared
// in full, so a key that is added, renamed or moved in the reader has to change here and in
// job_array as well.
constexpr std::string_view kJobKeys =
    "one of `resource_group`, `approval`, `retention_days`, `metrics`, `runs-on`, `steps`, "
    "`needs`, `paths`, `when`, `resources`, `priority`, `artifacts`, `junit`, `cache`, "
    "`secrets`, `environment`, `retries`, `timeout_seconds`";

// " at line L column C" for the last byte of `anchor` in `doc` (its first occurrence, or
// its last one when `last`): the byte where the reading is meant to stop.
std::string at(const std::string& doc, const std::string& anchor, bool last) {
  size_t start = last ? doc.rfind(anchor) : doc.find(anchor);
  // A fatal ASSERT cannot be used in a function that returns a value. When the anchor is missing,
  // the position computed below means nothing and this message is the one to read.
  EXPECT_NE(start, std::string::npos) << anchor << " not in " << doc;
  size_t end = start + anchor.size();  // bytes read, the anchor's last one included
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (doc[i] == '\n') ++line, line_start = i + 1;
  }
  // Since end lies one past the anchor's last byte, the difference is already a column counted
  // from 1: in {"steps":[]} the closing brace is the twelfth byte, end is 12 and the column is 12.
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

std::string error_of(const std::string& doc) {
  try {
    parse_job(doc);
  } catch (const Error& e) {
    return e.message();
  }
  // Expected messages end in a position, so this text equals none of them and a document accepted
  // by mistake shows up as a mismatch.
  return "(read without error)";
}

// `[v1, ..., vN]` in Job declaration order: the six of the smallest array form, then
// every later field at a value of its type.
std::string job_array(size_t count, std::string_view tail = "") {
  // Nineteen values for eighteen fields: the last one exists so that job_array(19) has an element
  // too many. A count above 19 would read past the end of the table.
  const char* values[] = {"null", "false", "0",  "[]", "[\"x\"]", "[]", "[]",
                          "[]",   "null",  "{}", "0",  "[]",      "[]", "null",
                          "[]",   "null",  "0",  "0",  "0"};
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += values[i];
  }
  // The tail goes in before the closing bracket, so job_array(18, ",") ends in "0,]" and
  // job_array(18, " 1") ends in "0 1]".
  out += tail;
  out += "]";
  return out;
}

// Just the two required members, without braces, so that a case can append further members and
// close the object itself.
const std::string kMin = R"("runs-on":[],"steps":[])";

// One refused document. The message leaves out the position, which is rebuilt from anchor and
// last. Only the anchor's final byte matters for the position; the bytes before it serve to pick
// the right place, as in ":1", and last is needed where the same text occurs earlier, as with a
// repeated key.
struct Case {
  std::string doc;
  std::string message;
  std::string anchor;  // the byte the position names: the last byte of this text
  bool last = false;   // take the anchor's last occurrence
};

// A wrong scalar is reported at its own last byte, a wrong array at its opening bracket. An array
// that is too short reports the index of the first required field it lacks, not its own length: []
// gives 4, because the four fields before runs-on may be left out and runs-on, at index 4, may
// not. For the same reason an empty cache array gives 0, as key comes first.
TEST(ParseJob, RefusedDocumentsNameTheRuleAndWhereReadingStopped) {
  // Copied into a std::string because a string literal cannot be joined to a string_view with +.
  const std::string job_keys(kJobKeys);
  const std::vector<Case> cases = {
      // Required keys, checked at the end of the object in declaration order.
      {R"({})", "missing field `runs-on`", "}"},
      {R"({"steps":[]})", "missing field `runs-on`", "}"},
      {R"({"runs-on":[]})", "missing field `steps`", "}"},
      // Keys outside the records, named at their closing quote.
      {R"({"runs_on":[],"steps":[]})", "unknown field `runs_on`, expected " + job_keys,
       R"("runs_on")"},
      {R"({"runs-on":[],"Steps":[]})", "unknown field `Steps`, expected " + job_keys, R"("Steps")"},
      {R"({"runs-on":[],"steps":[{"nam":"x"}]})",
       "unknown field `nam`, expected one of `name`, `run`, `uses`, `with`", R"("nam")"},
      {"{" + kMin + R"(,"cache":{"key":"k","path":[]}})",
       "unknown field `path`, expected one of `key`, `paths`, `inputs`", R"("path")"},
      {"{" + kMin + R"(,"resources":{"cpus":1}})",
       "unknown field `cpus`, expected one of `cpu`, `memory`, `gpu`", R"("cpus")"},
      // Duplicates, at the second occurrence, equal values included.
      {R"({"runs-on":["a"],"steps":[],"runs-on":["a"]})", "duplicate field `runs-on`",
       R"("runs-on")", true},
      {"{" + kMin + R"(,"cache":null,"cache":null})", "duplicate field `cache`", R"("cache")",
       true},
      {R"({"runs-on":[],"steps":[{"run":"a","run":"b"}]})", "duplicate field `run`", R"("run")",
       true},
      // Widths and number forms.
      {"{" + kMin + R"(,"retries":256})", "invalid value: integer `256`, expected u8", "256"},
      {"{" + kMin + R"(,"retention_days":-1})", "invalid value: integer `-1`, expected u16", "-1"},
      {"{" + kMin + R"(,"priority":32768})", "invalid value: integer `32768`, expected i16",
       "32768"},
      {"{" + kMin + R"(,"priority":-32769})", "invalid value: integer `-32769`, expected i16",
       "-32769"},
      {"{" + kMin + R"(,"timeout_seconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {"{" + kMin + R"(,"timeout_seconds":99999999999999999999999})",
       "invalid value: integer `99999999999999999999999`, expected u32", "99999999999999999999999"},
      {"{" + kMin + R"(,"timeout_seconds":1.5})",
       "invalid type: floating point `1.5`, expected u32", "1.5"},
      {"{" + kMin + R"(,"resources":{"gpu":1e3}})",
       "invalid type: floating point `1e3`, expected u32", "1e3"},
      {"{" + kMin + R"(,"retries":01})", "expected `,` or `}`", "01"},
      {"{" + kMin + R"(,"retries":-})", "invalid number", "-}"},
      {"{" + kMin + R"(,"retries":"1"})", "invalid type: string \"1\", expected u8", R"("1")"},
      // Types; null only for the four optional fields.
      {"{" + kMin + R"(,"approval":"yes"})", "invalid type: string \"yes\", expected a boolean",
       R"("yes")"},
      {"{" + kMin + R"(,"resources":null})", "invalid type: null, expected struct Resources",
       "null"},
      {R"({"runs-on":[],"steps":null})", "invalid type: null, expected a sequence", "null"},
      {"{" + kMin + R"(,"junit":null})", "invalid type: null, expected a sequence", "null"},
      {"{" + kMin + R"(,"metrics":[null]})", "invalid type: null, expected a string", "null"},
      {"{" + kMin + R"(,"when":5})", "invalid type: integer `5`, expected a string", "5"},
      {
          "{" + kMin + R"(,"cache":[[]]})",
          "invalid type: sequence, expected a string",
          "[[",
      },
      {R"({"runs-on":[],"steps":[{"with":{"A":1}}]})",
       "invalid type: integer `1`, expected a string", ":1"},
      {R"({"runs-on":[],"steps":[{"with":[]}]})", "invalid type: sequence, expected a map", ":[",
       true},
      {R"({"runs-on":[],"steps":["x"]})", "invalid type: string \"x\", expected struct Step",
       R"("x")"},
      {R"({"runs-on":[],"steps":[{"name":"a\nb\"c"}],"approval":"a\nb"})",
       R"(invalid type: string "a\nb", expected a boolean)", R"("a\nb")", true},
      // The cache's required keys: key first, then paths.
      {"{" + kMin + R"(,"cache":{"key":"k"}})", "missing field `paths`", R"("k"})"},
      {"{" + kMin + R"(,"cache":{"paths":[]}})", "missing field `key`", "]}"},
      // Array forms: a required field without its element, or too many elements.
      {job_array(5), "invalid length 5, expected struct Job with 18 elements", "]", true},
      {job_array(4), "invalid length 4, expected struct Job with 18 elements", "]", true},
      {"[]", "invalid length 4, expected struct Job with 18 elements", "]"},
      {job_array(19), "trailing characters", ",0", true},
      {job_array(18, ","), "trailing comma", "]", true},
      {job_array(18, " 1"), "trailing characters", "1", true},
      {"{" + kMin + R"(,"cache":[]})", "invalid length 0, expected struct Cache with 3 elements",
       "[]", true},
      {"{" + kMin + R"(,"cache":["k"]})", "invalid length 1, expected struct Cache with 3 elements",
       "\"]"},
      {"{" + kMin + R"(,"cache":["k",[],[],[]]})", "trailing characters", ",[", true},
      {R"({"runs-on":[],"steps":[["n","r","u",{},"x"]]})", "trailing characters", R"({},")"},
      {"{" + kMin + R"(,"resources":[1,"",2,3]})", "trailing characters", "3"},
      // Whole documents and syntax.
      {"", "EOF while parsing a value", ""},
      {"  \n ", "EOF while parsing a value", " \n ", true},
      {"5", "invalid type: integer `5`, expected struct Job", "5"},
      {R"("job")", "invalid type: string \"job\", expected struct Job", R"("job")"},
      {"null", "invalid type: null, expected struct Job", "null"},
      {"{" + kMin + "} x", "trailing characters", "x"},
      {"{" + kMin + "},", "trailing characters", ",", true},
      {"{" + kMin + ",}", "trailing comma", "}"},
      {R"({"runs-on":["a",],"steps":[]})", "trailing comma", "]"},
      {R"({"runs-on" [],"steps":[]})", "expected `:`", "["},
      {R"({"runs-on":[] "steps":[]})", "expected `,` or `}`", R"( ")"},
      {R"({"runs-on":["a" "b"],"steps":[]})", "expected `,` or `]`", R"( ")"},
      {R"({"runs-on":[)", "EOF while parsing a list", "["},
      {R"({"runs-on":[],"steps":[])", "EOF while parsing an object", "]", true},
      {R"({"runs-on":["a)", "EOF while parsing a string", "a"},
      {R"({"runs-on":tru})", "expected ident", "}"},
      {R"({1:2})", "key must be a string", "1"},
      {R"({"runs-on":[@]})", "expected value", "@"},
      {"{\"runs-on\":[\"a\tb\"]}",
       "control character (\\u0000-\\u001F) found while parsing a string", "\t"},
      {R"({"runs-on":["\q"]})", "invalid escape", "q"},
      {R"({"runs-on":["\u12G4"]})", "invalid escape", "G"},
      {R"({"runs-on":["\ud800x"]})", "lone leading surrogate in hex escape", "d800"},
      {R"({"runs-on":["\udc00"]})", "lone trailing surrogate in hex escape", "dc00"},
      {"{\"runs-on\":[\"\xff\"]}", "invalid unicode code point", "\xff"},
      {"{\"runs-on\":[\"\xed\xa0\x80\"]}", "invalid unicode code point", "\xed"},
      // Lines and columns count from 1; a column counts the bytes of its line.
      {"{\n  \"runs-on\": [],\n  \"bogus\": 1\n}", "unknown field `bogus`, expected " + job_keys,
       "\"bogus\""},
      {"{\r\n\"steps\":[]\r\n}", "missing field `runs-on`", "}"},
      // Deep nesting stops at the first value that does not fit, long before the limit.
      {std::string(200, '[') + std::string(200, ']'), "invalid type: sequence, expected a string",
       "[["},
  };
  // Some rows show where one token ends and the next begins. In "retries":01 the number is
  // complete after the 0, so the 1 is refused as a missing separator and not as a bad number. Of
  // the 200 opening brackets only two are read: the first opens the Job, the second stands where
  // resource_group takes a string.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.doc), c.message + at(c.doc, c.anchor, c.last)) << c.doc;
  }
}

// All eighteen fields are covered. timeout_seconds is the one whose default is not empty, false or
// zero, so it is the one that tells an absent field from a field set to zero.
TEST(ParseJob, SmallestDocumentTakesEveryDefault) {
  Job job = parse_job("{" + kMin + "}");
  EXPECT_TRUE(job.runs_on.empty());
  EXPECT_TRUE(job.steps.empty());
  // This asks whether a value is present, not what it holds: an optional with an empty string in
  // it would count as set and fail here.
  EXPECT_FALSE(job.resource_group || job.when || job.environment || job.cache);
  EXPECT_FALSE(job.approval);
  EXPECT_EQ(job.retention_days, 0);
  EXPECT_TRUE(job.metrics.empty() && job.needs.empty() && job.paths.empty() &&
              job.artifacts.empty() && job.junit.empty() && job.secrets.empty());
  EXPECT_EQ(job.resources.cpu, 0u);
  EXPECT_EQ(job.resources.gpu, 0u);
  EXPECT_EQ(job.resources.memory, "");
  EXPECT_EQ(job.priority, 0);
  EXPECT_EQ(job.retries, 0);
  EXPECT_EQ(job.timeout_seconds, 3600u);
}

TEST(ParseJob, ObjectFormReadsEveryFieldAtItsWidthLimits) {
  Job job = parse_job(R"( {
    "timeout_seconds": 4294967295, "retries": 255, "environment": "prod",
    "secrets": ["S"], "cache": {"paths": ["out/**"], "key": "k", "inputs": ["a", "a"]},
    "junit": ["t.xml"], "artifacts": ["bin/*"], "priority": -32768,
    "resources": {"memory": "2g", "gpu": 4294967295, "cpu": 2},
    "when": null, "paths": ["src"], "needs": ["build"],
    "steps": [{"name": "one", "run": "echo 1", "with": {"B": "2", "A": "1", "B": "3"}},
              {"uses": "checkout"}],
    "runs\u002don": ["linux", "big"], "metrics": ["m.json"], "retention_days": 65535,
    "approval": true, "resource_group": "g\u00e9\ud83d\ude00"
  } )"
                      "\n\t\r ");
  EXPECT_EQ(job.timeout_seconds, 4294967295u);
  EXPECT_EQ(job.retries, 255);
  EXPECT_EQ(job.environment, "prod");
  EXPECT_EQ(job.secrets, std::vector<std::string>{"S"});
  ASSERT_TRUE(job.cache);
  EXPECT_EQ(job.cache->key, "k");
  EXPECT_EQ(job.cache->paths, std::vector<std::string>{"out/**"});
  EXPECT_EQ(job.cache->inputs, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(job.junit, std::vector<std::string>{"t.xml"});
  EXPECT_EQ(job.artifacts, std::vector<std::string>{"bin/*"});
  EXPECT_EQ(job.priority, -32768);
  EXPECT_EQ(job.resources.cpu, 2u);
  EXPECT_EQ(job.resources.memory, "2g");
  EXPECT_EQ(job.resources.gpu, 4294967295u);
  EXPECT_FALSE(job.when);
  EXPECT_EQ(job.paths, std::vector<std::string>{"src"});
  EXPECT_EQ(job.needs, std::vector<std::string>{"build"});
  ASSERT_EQ(job.steps.size(), 2u);
  EXPECT_EQ(job.steps[0].name, "one");
  EXPECT_EQ(job.steps[0].run, "echo 1");
  // Ordered by key, the last of a repeated key kept.
  EXPECT_EQ(job.steps[0].with, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(job.steps[1].uses, "checkout");
  EXPECT_EQ(job.runs_on, (std::vector<std::string>{"linux", "big"}));
  EXPECT_EQ(job.metrics, std::vector<std::string>{"m.json"});
  EXPECT_EQ(job.retention_days, 65535);
  EXPECT_TRUE(job.approval);
  EXPECT_EQ(job.resource_group, "g\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ParseJob, ExplicitZeroTimeoutAndNullOptionalsRead) {
  // A given 0 has to stay 0, since 3600 stands in only for an absent timeout_seconds. A null
  // optional reads the same as one left out. The value -0 is accepted for the unsigned retries,
  // whereas -1 is refused for an unsigned field in the table above.
  Job job = parse_job("{" + kMin +
                      R"(,"timeout_seconds":0,"cache":null,"when":null,"environment":null,)"
                      R"("resource_group":null,"retries":-0})");
  EXPECT_EQ(job.timeout_seconds, 0u);
  EXPECT_FALSE(job.cache || job.when || job.environment || job.resource_group);
  EXPECT_EQ(job.retries, 0);
  // Of the cache's three fields only inputs may be missing. paths has to be there but may be
  // empty.
  Job cached = parse_job("{" + kMin + R"(,"cache":{"key":"k","paths":[]}})");
  ASSERT_TRUE(cached.cache);
  EXPECT_TRUE(cached.cache->paths.empty() && cached.cache->inputs.empty());
}

TEST(ParseJob, ArrayFormsNestEitherWay) {
  // The smallest array form: runs-on from the fifth element, the rest at defaults.
  Job six = parse_job(job_array(6));
  EXPECT_EQ(six.runs_on, std::vector<std::string>{"x"});
  EXPECT_TRUE(six.steps.empty());
  EXPECT_EQ(six.timeout_seconds, 3600u);

  Job full = parse_job(job_array(18));
  // The eighteenth element is 0 and replaces the default of 3600, which shows that the array was
  // read to its last field.
  EXPECT_EQ(full.timeout_seconds, 0u);

  // An array Job holding object records, and an object Job holding array records.
  Job a = parse_job(R"([null,false,0,[],["x"],[{"name":"n","with":{"K":"v"}}],[],[],null,
                        {"cpu":1},0,[],[],{"key":"k","paths":["p"]}])");
  // The array above ends with the cache, its fourteenth element, so secrets, environment, retries
  // and timeout_seconds are left to their defaults. Elements are matched by position alone: the
  // object with cpu is the tenth and therefore resources.
  ASSERT_EQ(a.steps.size(), 1u);
  EXPECT_EQ(a.steps[0].name, "n");
  EXPECT_EQ(a.steps[0].with.at("K"), "v");
  EXPECT_EQ(a.resources.cpu, 1u);
  ASSERT_TRUE(a.cache);
  EXPECT_EQ(a.cache->paths, std::vector<std::string>{"p"});

  Job o = parse_job(R"({"runs-on":[],"steps":[["n","r","u",{"K":"v"}],[]],
                        "cache":["k",["p"],["i"]],"resources":[1,"1g",2]})");
  ASSERT_EQ(o.steps.size(), 2u);
  EXPECT_EQ(o.steps[0].run, "r");
  EXPECT_EQ(o.steps[0].uses, "u");
  EXPECT_EQ(o.steps[0].with.at("K"), "v");
  // The second step is written as [], which is accepted because none of the four Step fields is
  // required, unlike in Job and Cache.
  EXPECT_EQ(o.steps[1].name, "");
  EXPECT_EQ(o.cache->inputs, std::vector<std::string>{"i"});
  EXPECT_EQ(o.resources.memory, "1g");
  EXPECT_EQ(o.resources.gpu, 2u);
}

// Reads `levels` nested arrays through the reader itself: no record nests that deep, so
// the limit is shown on the reader that enforces it.
void read_nested(json::Cursor& c, int levels) {
  // ASSERT leaves only the current call, so after a failure the outer levels still go on to their
  // own checks and may report further failures.
  ASSERT_TRUE(c.begin_array());
  if (levels > 1) {
    ASSERT_TRUE(c.next_element());
    read_nested(c, levels - 1);
  }
  // There is no separate call for the end of an array: the next_element that answers false is the
  // one that reads the closing bracket. Each level has to make it before its caller asks for
  // another element, or end_document would meet brackets still unread.
  EXPECT_FALSE(c.next_element());
}

TEST(JsonCursor, NestingStopsAtLevel128) {
  // 127 levels are the deepest that can be read. One more is refused at the 128th opening bracket,
  // which is why the message below names column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  json::Cursor c127(ok);
  read_nested(c127, 127);
  c127.end_document();

  std::string deep = std::string(128, '[') + std::string(128, ']');
  json::Cursor c128(deep);
  try {
    read_nested(c128, 128);
    // Without this line a reader that accepted 128 levels would pass, because the only other check
    // sits in the catch block.
    ADD_FAILURE() << "128 levels read";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded at line 1 column 128");
  }
}

}  // namespace
}  // namespace qz
