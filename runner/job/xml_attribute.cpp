/*
 * Scans the tag once from left to right with a single position, stepping over whole attributes
 * until one name matches; the text between its quotes then goes through normalise, which hands
 * each reference body to resolve_reference. A reference that cannot be resolved travels back as
 * nullopt and ends as empty text, so a caller cannot tell a missing attribute from an empty or
 * malformed one.
 */
#include "runner/job/xml_attribute.hpp"

#include <cstdint>
#include <optional>

#include "common/utf8.hpp"

namespace qz {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML 1.0's Char production.
bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character of a reference's body (between "&" and ";"), or nothing.
std::optional<uint32_t> resolve_reference(std::string_view body) {
  if (body == "lt") return '<';
  if (body == "gt") return '>';
  if (body == "amp") return '&';
  if (body == "apos") return '\'';
  if (body == "quot") return '"';
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  // Only a lower case "x" marks hexadecimal: "#X41" is read as decimal and fails at the "X".
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // "#x" is long enough for the size check above but has no digits.
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char d : digits) {
    uint32_t v;
    if (d >= '0' && d <= '9') {
      v = uint32_t(d - '0');
    } else if (hex && d >= 'a' && d <= 'f') {
      v = uint32_t(d - 'a' + 10);
    } else if (hex && d >= 'A' && d <= 'F') {
      v = uint32_t(d - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + v;
    // Checking after each digit keeps the sum within 32 bits: at most 0x10FFFF * 16 + 15 =
    // 0x10FFFFF before the next check. "#x41" gives 4, then 4 * 16 + 1 = 65, "A".
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (!is_xml_char(value)) return std::nullopt;
  return value;
}

std::optional<std::string> normalise(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '&') {
      size_t end = raw.find(';', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      auto value = resolve_reference(raw.substr(i + 1, end - i - 1));
      if (!value) return std::nullopt;
      append_utf8(out, *value);  // a referenced white space character is kept as it is
      // Resolved text is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
      i = end;
    } else if (c == '\r') {
      out.push_back(' ');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string xml_attribute(std::string_view tag, std::string_view name) {
  size_t pos = 0;
  if (pos < tag.size() && tag[pos] == '<') ++pos;
  // The element's name.
  while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '/' && tag[pos] != '>') ++pos;
  while (true) {
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] == '>' || tag[pos] == '/') return {};
    size_t name_start = pos;
    while (pos < tag.size() && !is_space(tag[pos]) && tag[pos] != '=' && tag[pos] != '/' &&
           tag[pos] != '>') {
      ++pos;
    }
    std::string_view attribute = tag.substr(name_start, pos - name_start);
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    // The name is empty when "=" stands where a name should begin.
    if (attribute.empty() || pos >= tag.size() || tag[pos] != '=') return {};
    ++pos;
    while (pos < tag.size() && is_space(tag[pos])) ++pos;
    if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) return {};
    char quote = tag[pos++];
    size_t end = tag.find(quote, pos);
    if (end == std::string_view::npos) return {};
    if (attribute == name) return normalise(tag.substr(pos, end - pos)).value_or(std::string());
    // Jumping past the closing quote keeps a ">" or something like name="x" inside another
    // attribute's value from being taken for markup.
    pos = end + 1;
  }
}

}  // namespace qz
