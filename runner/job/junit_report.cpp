#include "runner/job/junit_report.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <expat.h>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "runner/job/contained_file.hpp"
#include "runner/job/pattern_set.hpp"
#include "runner/job/workspace_walk.hpp"
#include "runner/job/xml_attribute.hpp"

namespace qz {

namespace {

// At most `limit` scalar values of `text`, never cut inside a character.
std::string first_chars(std::string text, size_t limit) {
  size_t pos = 0;
  for (size_t count = 0; count < limit && pos < text.size(); ++count) {
    if (!next_scalar(text, pos)) ++pos;
  }
  text.resize(pos);
  return text;
}

// Everything up to and including the first ":" is a namespace prefix.
std::string_view local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The state of one document: which case is open, whether its outcome is decided, and its
// display name. Counts and names go to the caller's values.
class DocumentReader {
 public:
  DocumentReader(std::string_view xml, JunitCounts& counts, std::vector<std::string>& names)
      : xml_(xml), counts_(counts), names_(names) {}

  void read() {
    if (xml_.empty()) return;  // no elements, hence no events
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &DocumentReader::on_start, &DocumentReader::on_end);
    // With a default handler, references to internal entities in content are handed to it
    // instead of being expanded: elements inside an entity's text are never seen.
    XML_SetDefaultHandler(parser_, [](void*, const XML_Char*, int) {});
    XML_Status status = XML_Parse(parser_, xml_.data(), int(xml_.size()), XML_TRUE);
    if (failure_) std::rethrow_exception(failure_);
    if (status != XML_STATUS_OK) {
      throw Error(fmt::format("{} at line {} column {}", XML_ErrorString(XML_GetErrorCode(parser_)),
                              XML_GetCurrentLineNumber(parser_),
                              XML_GetCurrentColumnNumber(parser_) + 1));
    }
  }

 private:
  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<DocumentReader*>(self)->guarded([&](DocumentReader& r) { r.start(name); });
  }
  static void on_end(void* self, const XML_Char* name) {
    static_cast<DocumentReader*>(self)->guarded([&](DocumentReader& r) { r.end(name); });
  }

  // Exceptions must not cross the parser's C frames: keep the first and stop the parser.
  template <typename F>
  void guarded(F&& f) {
    if (failure_) return;
    try {
      f(*this);
    } catch (...) {
      failure_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  // The raw text of the current tag; empty for events without bytes of their own (the
  // end of an empty-element tag).
  std::string_view current_tag() const {
    int count = XML_GetCurrentByteCount(parser_);
    XML_Index at = XML_GetCurrentByteIndex(parser_);
    if (count <= 0 || at < 0 || size_t(at) + size_t(count) > xml_.size()) return {};
    return xml_.substr(size_t(at), size_t(count));
  }

  void start(std::string_view name) {
    std::string_view tag = current_tag();
    if (tag.empty()) return;
    bool empty_element = tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
    std::string_view local = local_name(name);
    if (local == "testcase") {
      ++counts_.total;
      case_open_ = !empty_element;
      case_decided_ = false;
      name_ = first_chars(xml_attribute(tag, "classname") + "::" + xml_attribute(tag, "name"),
                          kMaxCaseNameChars);
      if (name_ == "::") name_ = fmt::format("case-{}", counts_.total);
    } else if (local == "failure" || local == "error") {
      if (!case_open_ || case_decided_) return;
      ++counts_.failed;
      case_decided_ = true;
      if (names_.size() < kMaxFailingNames) names_.push_back(name_);
    } else if (local == "skipped") {
      if (!case_open_ || case_decided_) return;
      ++counts_.skipped;
      case_decided_ = true;
    }
  }

  void end(std::string_view name) {
    if (current_tag().empty()) return;  // the end of an empty-element tag
    if (local_name(name) == "testcase") case_open_ = false;
  }

  std::string_view xml_;
  JunitCounts& counts_;
  std::vector<std::string>& names_;
  XML_Parser parser_ = nullptr;
  std::exception_ptr failure_;
  bool case_open_ = false;
  bool case_decided_ = false;
  std::string name_;
};

constexpr std::string_view kOutside = "Report outside workspace";

}  // namespace

void read_junit_document(std::string_view xml, JunitCounts& counts,
                         std::vector<std::string>& failing_names) {
  DocumentReader(xml, counts, failing_names).read();
}

JunitCounts read_junit_reports(const std::filesystem::path& workspace,
                               const std::vector<std::string>& patterns,
                               std::vector<std::string>& failing_names) {
  PatternSet set = build_pattern_set(patterns);
  JunitCounts counts;
  uint64_t total_bytes = 0;
  std::optional<std::filesystem::path> canonical_workspace;
  walk_matching_files(workspace, set, [&](const WorkspaceFile& file) {
    if (!canonical_workspace) canonical_workspace = platform::canonical_path(workspace);
    std::filesystem::path canonical = resolve_inside(*canonical_workspace, file.path, kOutside);
    total_bytes += file.size;  // cannot wrap: the total is at most 64 MiB before adding
    if (total_bytes > kMaxJunitBytes) throw Error("JUnit report too large");
    std::string xml = read_contained_file(canonical, file, kOutside);
    read_junit_document(xml, counts, failing_names);
  });
  if (counts.total == 0) throw Error("No JUnit test cases found");
  return counts;
}

}  // namespace qz
