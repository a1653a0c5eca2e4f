/*
 * Collects named numbers from the matching workspace files into one map. Each file is charged
 * against a shared byte budget, resolved inside the workspace, read, and parsed by an event
 * handler that builds no JSON tree; its entries are then checked and merged. The first failure
 * throws and discards everything gathered so far.
 */
#include "runner/job/metrics_report.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "platform/paths.hpp"
#include "runner/job/contained_file.hpp"
#include "runner/job/pattern_set.hpp"
#include "runner/job/workspace_walk.hpp"

namespace qz {

namespace {

// Accepts exactly one object whose values are numbers; anything else stops the parse
// with a message naming what was found.
class MetricsSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, double> values;
  // Stays empty until a callback refuses something; parse_metrics_document turns it into the
  // thrown message.
  std::string error;

  bool null() override { return unexpected("null"); }
  bool boolean(bool) override { return unexpected("a boolean"); }
  // Integers become doubles, so magnitudes above 2^53 may be rounded.
  bool number_integer(number_integer_t v) override { return number(double(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(double(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return unexpected("a string"); }
  bool binary(binary_t&) override { return unexpected("binary data"); }
  bool start_object(std::size_t) override {
    // Any object after the first start is refused, which keeps the document flat: `{"a":{}}` stops
    // here with depth_ at 1.
    if (depth_ != 0) return unexpected("an object");
    depth_ = 1;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    depth_ = 2;  // the one object is done; trailing text is the parser's error
    return true;
  }
  bool start_array(std::size_t) override { return unexpected("an array"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed id.
    if (!text.empty() && text[0] == '[') {
      size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    // Copied because `text` only views the exception's own message.
    error = std::string(text);
    return false;
  }

 private:
  bool number(double v) {
    if (depth_ != 1) return unexpected("a number");
    values.insert_or_assign(key_, v);
    return true;
  }
  bool unexpected(std::string_view what) {
    // Inside the object the message can name the key: `{"a":null}` gives: invalid type: null for
    // "a", expected a number. A bare `null` gets the other form, as no key has been read.
    error = depth_ == 1 ? fmt::format("invalid type: {} for \"{}\", expected a number", what, key_)
                        : fmt::format("invalid type: {}, expected an object of numbers", what);
    return false;
  }

  // 0 before the object, 1 inside it, 2 once it has closed.
  int depth_ = 0;
  std::string key_;
};

constexpr std::string_view kInvalidFile = "Invalid metrics file";

}  // namespace

bool is_valid_metric_name(std::string_view name) {
  // Dots are allowed within a name, so the two special path names need their own test.
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::map<std::string, double> parse_metrics_document(std::string_view json) {
  MetricsSax sax;
  bool ok = nlohmann::json::sax_parse(json, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) throw Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  // A member of a local is not moved implicitly on return; without the move the map would be
  // copied.
  return std::move(sax.values);
}

std::map<std::string, double> read_metrics_files(const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& patterns) {
  std::map<std::string, double> metrics;
  if (patterns.empty()) return metrics;
  PatternSet set = build_pattern_set(patterns);
  uint64_t total_bytes = 0;
  // Resolved on the first match and reused for later files; when nothing matches it is not
  // resolved at all.
  std::optional<std::filesystem::path> canonical_workspace;
  walk_matching_files(workspace, set, [&](const WorkspaceFile& file) {
    total_bytes += file.size;  // cannot wrap: the total is at most 64 KiB before adding
    if (total_bytes > kMaxMetricsBytes) throw Error(std::string(kInvalidFile));
    if (!canonical_workspace) canonical_workspace = platform::canonical_path(workspace);
    std::filesystem::path canonical = resolve_inside(*canonical_workspace, file.path, kInvalidFile);
    std::string json = read_contained_file(canonical, file, kInvalidFile);
    for (auto& [name, value] : parse_metrics_document(json)) {
      // The size is tested before inserting, so 64 metrics pass and the 65th throws. The contains
      // test catches a name shared by two files; a key repeated within one file was already
      // reduced to its last value by the parser.
      if (metrics.size() >= kMaxMetrics || !is_valid_metric_name(name) || !std::isfinite(value) ||
          metrics.contains(name)) {
        throw Error("Duplicate or invalid metric");
      }
      metrics.emplace(name, value);
    }
  });
  // Also reached when files matched but each held an empty object.
  if (metrics.empty()) throw Error("No metrics found");
  return metrics;
}

}  // namespace qz
