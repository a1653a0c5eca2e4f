/*
 * Checks how JUnit XML becomes counts of cases, failures and skips and a list of failing names,
 * first on documents held in memory, then on files found by glob patterns in a workspace. The
 * document reader adds to counts and names that belong to the caller, which is how numbering and
 * the limit on names carry over from one document to the next. Several file tests also watch which
 * files get opened, so a right result reached by opening a link, a device or an oversized file
 * still fails.
 */
#include "runner/job/junit_report.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tests/runner/job/workspace_fixture.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;

struct DocResult {
  JunitCounts counts;
  std::vector<std::string> names;
};

DocResult read_doc(std::string_view xml) {
  // Starts from empty counts and names, so each call shows one document on its own. Tests about
  // carrying over call read_junit_document directly.
  DocResult r;
  read_junit_document(xml, r.counts, r.names);
  return r;
}

// Gives the error text, or "(read)" when the reports were read. Counts and names are dropped, so
// this suits only tests that expect a refusal.
std::string junit_error(const fs::path& workspace, const std::vector<std::string>& patterns) {
  std::vector<std::string> names;
  try {
    read_junit_reports(workspace, patterns, names);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

// Counts are written as total, failed, skipped, and a passing case adds to the total alone. The
// first failure, error or skipped element in an open case settles it: skipped followed by failure
// gives {1, 0, 1} and no name. A failing name is classname::name, and a missing half leaves its
// side of the colons empty.
TEST(JunitDocument, CaseStateMachine) {
  struct Case {
    const char* what;
    const char* xml;
    JunitCounts counts;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"first failure decides, the error after it is ignored",
       R"(<s><testcase classname="a" name="b"><failure/><error/></testcase></s>)",
       {1, 1, 0},
       {"a::b"}},
      {"skipped first, then failure",
       R"(<s><testcase classname="a" name="b"><skipped/><failure/></testcase></s>)",
       {1, 0, 1},
       {}},
      {"an error element fails the case",
       R"(<s><testcase name="e"><error message="boom">trace</error></testcase></s>)",
       {1, 1, 0},
       {"::e"}},
      {"empty-element case closes at once",
       R"(<s><testcase classname="a" name="b"/><failure/></s>)",
       {1, 0, 0},
       {}},
      {"outcomes outside an open case are ignored",
       R"(<s><failure/><testcase name="t"></testcase><error/><skipped/></s>)",
       {1, 0, 0},
       {}},
      {"nested elements change nothing",
       R"(<s><testcase name="n"><system-out>x<failure-ish/></system-out><skipped/></testcase></s>)",
       {1, 0, 1},
       {}},
      {"name only and classname only",
       R"(<s><testcase name="b"><failure/></testcase><testcase classname="a"><failure/></testcase></s>)",
       {2, 2, 0},
       {"::b", "a::"}},
      {"prefixed names count by their local part",
       R"(<j:s xmlns:j="urn:x"><j:testcase name="n"><q:failure/></j:testcase></j:s>)",
       {1, 1, 0},
       {"::n"}},
      {"names are case-sensitive",
       R"(<s><TestCase name="n"><failure/></TestCase><testcase name="m"><Failure/></testcase></s>)",
       {1, 0, 0},
       {}},
      {"attribute values are normalised",
       "<s><testcase classname=\"a&amp;b\" name=\"c\nd&#10;e\"><failure/></testcase></s>",
       {1, 1, 0},
       {"a&b::c d\ne"}},
      {"text, comments, CDATA, instructions and document types are ignored",
       "<?xml version=\"1.0\"?><!DOCTYPE s><!-- <testcase/> --><s><![CDATA[<testcase/>]]>"
       "<?pi <testcase/>?>&lt;testcase/&gt;<testcase name=\"only\"/></s>",
       {1, 0, 0},
       {}},
      {"elements inside an entity's text are not seen",
       "<!DOCTYPE s [<!ENTITY e \"<testcase name='hidden'/>\">]><s>&e;</s>",
       {0, 0, 0},
       {}},
      {"an empty document has no cases", "", {0, 0, 0}, {}},
      {"a byte order mark is read", "\xEF\xBB\xBF<testcase name=\"bom\"/>", {1, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    DocResult r = read_doc(c.xml);
    EXPECT_EQ(r.counts, c.counts) << c.what;
    EXPECT_EQ(r.names, c.names) << c.what;
  }
}

// The number is the running total of cases, not of failures: the unnamed passing case is the
// first, the failing one after it becomes case-2, and the second document continues with case-3
// because it is given the same counts. Empty classname and name attributes are treated like absent
// ones.
TEST(JunitDocument, UnnamedCasesAreNumberedAcrossDocuments) {
  DocResult r;
  read_junit_document("<s><testcase/><testcase><failure/></testcase></s>", r.counts, r.names);
  read_junit_document("<s><testcase classname=\"\" name=\"\"><error/></testcase></s>", r.counts,
                      r.names);
  EXPECT_EQ(r.counts, (JunitCounts{3, 2, 0}));
  EXPECT_EQ(r.names, (std::vector<std::string>{"case-2", "case-3"}));
}

TEST(JunitDocument, NamesAreCutTo200Characters) {
  std::string classname;
  for (int i = 0; i < 150; ++i) classname += "\xE2\x82\xAC";  // 3 bytes each
  std::string xml = "<testcase classname=\"" + classname + "\" name=\"" + std::string(100, 'n') +
                    "\"><failure/></testcase>";
  DocResult r = read_doc(xml);
  ASSERT_EQ(r.names.size(), 1u);
  // The limit counts characters, not bytes: 150 for the classname and 2 for the colons leave 48 of
  // the 200 for the name, although the classname alone takes 450 bytes.
  EXPECT_EQ(r.names[0], classname + "::" + std::string(48, 'n'));

  // The cut falls right after a whole character, never inside one.
  std::string long_name;
  for (int i = 0; i < 250; ++i) long_name += "\xC3\xA9";
  r = read_doc("<testcase name=\"" + long_name + "\"><failure/></testcase>");
  ASSERT_EQ(r.names.size(), 1u);
  // The colons count even without a classname, which leaves 198 characters of two bytes each.
  EXPECT_EQ(r.names[0], "::" + long_name.substr(0, 198 * 2));
}

TEST(JunitDocument, AtMost256FailingNamesAreKept) {
  std::string xml = "<s>";
  for (int i = 0; i < 300; ++i) {
    xml += "<testcase name=\"t" + std::to_string(i) + "\"><failure/></testcase>";
  }
  xml += "</s>";
  DocResult r = read_doc(xml);
  // The limit applies to the names only. All 300 failures are counted, while the list ends with
  // t255.
  EXPECT_EQ(r.counts, (JunitCounts{300, 300, 0}));
  ASSERT_EQ(r.names.size(), 256u);
  EXPECT_EQ(r.names.back(), "::t255");

  // The caller's list already holding names leaves room only up to 256.
  std::vector<std::string> names(250, "earlier");
  JunitCounts counts;
  read_junit_document(xml, counts, names);
  // There is room for six more, so t0 to t5 take the places 250 to 255.
  EXPECT_EQ(names.size(), 256u);
  EXPECT_EQ(names[250], "::t0");
}

// Columns count from 1, and a document that ends too early is placed one past its last byte: the
// 13 bytes of <s><testcase> give column 14. Three blanks are refused here, although an entirely
// empty text is accepted as a document without cases.
TEST(JunitDocument, MalformedDocumentsFailWithTheReadersMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"<s><testcase></s>", "mismatched tag at line 1 column 16"},
      {"</s>", "not well-formed (invalid token) at line 1 column 2"},
      {"<s><testcase>", "no element found at line 1 column 14"},
      // Stricter than reading tags one by one: these fail the whole document although
      // their test cases could be told apart.
      {"<s><testcase broken name=\"x\"/></s>",
       "not well-formed (invalid token) at line 1 column 21"},
      {"<s><testcase name=\"a\" name=\"b\"/></s>", "duplicate attribute at line 1 column 23"},
      {"<s><testcase name=\"&nbsp;\"/></s>", "undefined entity at line 1 column 4"},
      {"<s><testcase name=\"a & b\"/></s>", "not well-formed (invalid token) at line 1 column 23"},
      {"<s/><testcase name=\"x\"/>", "junk after document element at line 1 column 5"},
      {"<s>\xFF</s>", "not well-formed (invalid token) at line 1 column 4"},
      {"   ", "no element found at line 1 column 4"},
  };
  for (const auto& [xml, message] : cases) {
    try {
      read_doc(xml);
      ADD_FAILURE() << "read " << xml;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message) << xml;
    }
  }
  // Names appended before the fault stay in the caller's list.
  JunitCounts counts;
  std::vector<std::string> names;
  EXPECT_THROW(
      read_junit_document("<s><testcase name=\"f\"><failure/></testcase></x>", counts, names),
      Error);
  EXPECT_EQ(names, std::vector<std::string>{"::f"});
}

TEST(JunitReports, ReadsEveryMatchingFileOfTheWorkspace) {
  test::WorkspaceFixture ws;
  ws.write("TEST-a.xml",
           R"(<s><testcase name="a1"/><testcase name="a2"><failure/></testcase></s>)");
  ws.write("build/reports/TEST-b.xml", R"(<s><testcase name="b1"><skipped/></testcase></s>)");
  ws.write("build/reports/notes.txt", "<s><testcase name=\"no\"/></s>");
  // Matching is case-sensitive. Were this file taken for a report, its text would raise an Error
  // and fail the test.
  ws.write("Build/TEST-c.XML", "not even xml");
  ws.write("unmatched.txt", "x");
  std::vector<std::string> names;
  test::OpenWatch watch({ws.workspace()});
  JunitCounts counts = read_junit_reports(ws.workspace(), {"**/TEST-*.xml"}, names);
  // The watch reports files directly in the folder it is given, so build/reports/TEST-b.xml is
  // missing from this set although it is read: its skipped case is the third one in the counts
  // below.
  EXPECT_EQ(watch.opened(),
            std::set<std::string>{"TEST-a.xml"});  // files that do not match stay shut
  EXPECT_EQ(counts, (JunitCounts{3, 1, 1}));
  EXPECT_EQ(names, std::vector<std::string>{"::a2"});
}

TEST(JunitReports, NothingToCountIsAnError) {
  test::WorkspaceFixture ws;
  EXPECT_EQ(junit_error(ws.workspace(), {"*.xml"}), "No JUnit test cases found");
  // The suite's own tests="5" does not enter the count; only testcase elements do.
  ws.write("r.xml", "<testsuite tests=\"5\"></testsuite>");
  EXPECT_EQ(junit_error(ws.workspace(), {"*.xml"}), "No JUnit test cases found");
  EXPECT_EQ(junit_error(ws.workspace(), {"{*.xml"}),
            "error parsing glob '{*.xml': unclosed alternate group; missing '}'");
  // A workspace that does not exist is an error of its own and is not treated as one without
  // reports.
  EXPECT_EQ(junit_error(ws.workspace() / "gone", {"*.xml"}),
            "IO error for operation on " + (ws.workspace() / "gone").string() +
                ": No such file or directory (os error 2)");
  ws.write("bad.xml", "<s>");
  EXPECT_EQ(junit_error(ws.workspace(), {"bad.xml"}), "no element found at line 1 column 4");
}

TEST(JunitReports, LinksFoldersAndSpecialFilesAreNeverOpened) {
  test::WorkspaceFixture ws;
  // The report holds a case, so following the link to it would also change the outcome from the
  // expected error to "(read)".
  std::string report = R"(<s><testcase name="x"><failure/></testcase></s>)";
  test::WorkspaceFixture::write_at(ws.outside() / "TEST-out.xml", report);
  fs::create_symlink(ws.outside() / "TEST-out.xml", ws.workspace() / "TEST-link.xml");
  fs::create_directory_symlink(ws.outside(), ws.workspace() / "linked-folder.xml");
  // A device of its own outside the workspace: watching /dev itself would see every
  // other process that opens /dev/null.
  ::mknod((ws.outside() / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5));
  // Creating a device needs privileges, and the result of mknod is not checked. Without them this
  // link points at nothing and has to be left alone just the same.
  fs::create_symlink(ws.outside() / "zero", ws.workspace() / "TEST-zero.xml");
  // A folder whose name matches is walked, not read.
  ws.write("TEST-folder.xml/readme.txt", "<s/>");
  // Opening this FIFO would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((ws.workspace() / "TEST-fifo.xml").c_str(), 0600), 0);
  ::mknod((ws.workspace() / "TEST-device.xml").c_str(), S_IFCHR | 0600, makedev(1, 5));
  // Opening a link opens its target, which lies in the outside folder, so both folders have to be
  // watched.
  test::OpenWatch watch({ws.workspace(), ws.outside()});
  // The links, the FIFO and the device all have names that match *.xml, so it is their kind and
  // not their name that keeps them shut.
  EXPECT_EQ(junit_error(ws.workspace(), {"*.xml", "**"}), "No JUnit test cases found");
  EXPECT_EQ(watch.opened(), std::set<std::string>{});
}

TEST(JunitReports, TheSizeLimitCountsListedSizesBeforeReading) {
  test::WorkspaceFixture ws;
  // A 10 GB sparse file: reading it would take minutes and as much memory.
  fs::path huge = ws.write("huge.xml", "");
  // The cast comes before the shift because 10 << 30 does not fit in a 32-bit int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t(10) << 30), 0);
  test::OpenWatch watch({ws.workspace()});
  EXPECT_EQ(junit_error(ws.workspace(), {"*.xml"}), "JUnit report too large");
  EXPECT_EQ(watch.opened(), std::set<std::string>{});  // not even opened
}

TEST(JunitReports, ExactlyTheSizeLimitIsRead) {
  test::WorkspaceFixture ws;
  std::string head = "<s><testcase name=\"big\"/><!--", tail = "--></s>";
  // The padding brings the file to exactly kMaxJunitBytes. It sits inside an XML comment, so it
  // adds length but no cases.
  std::string xml = head + std::string(kMaxJunitBytes - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(xml.size(), kMaxJunitBytes);
  ws.write("big.xml", xml);
  std::vector<std::string> names;
  EXPECT_EQ(read_junit_reports(ws.workspace(), {"*.xml"}, names), (JunitCounts{1, 0, 0}));
  // A single byte in a second file is enough to be refused, so the limit holds for the matching
  // files together. The pattern *.xml reaches into sub as well.
  ws.write("sub/one-more.xml", " ");
  EXPECT_EQ(junit_error(ws.workspace(), {"*.xml"}), "JUnit report too large");
}

}  // namespace
}  // namespace qz
