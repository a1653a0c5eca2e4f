/*
 * Translates a glob into a regular expression over bytes, to be compiled with glob_regex_options.
 * The parser walks the text with one shared cursor; sequences and brace groups call each other
 * recursively, and each bracket class becomes a set of scalar ranges that is rewritten as UTF-8
 * byte sequences. The Latin-1 option is essential, because an escape such as \xc3 must stand for
 * one byte and not for a code point.
 */
#include "runner/job/glob_regex.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace qz {

namespace {

using Range = std::pair<char32_t, char32_t>;

constexpr char32_t kMaxScalar = 0x10FFFF;

// Escaping all but ASCII letters and digits keeps regex operators literal: "." becomes \x2e. A
// multi-byte character arrives here one byte at a time.
void append_byte(std::string& out, uint8_t b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
    out.push_back(char(b));
  } else {
    out += fmt::format("\\x{:02x}", b);
  }
}

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::string utf8_bytes(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Appends byte-sequence alternatives matching the UTF-8 form of every scalar in [lo, hi],
// where lo and hi have encodings of the same length. The range is split until every byte
// position of the sequence is one contiguous byte range.
void append_utf8_range(std::vector<std::string>& alternatives, char32_t lo, char32_t hi) {
  size_t n = utf8_length(lo);
  for (size_t i = 1; i < n; ++i) {
    // The mask m covers the bits held by the last i bytes. If lo and hi differ above it, those
    // bytes must span their full range, or the positions could not vary independently. U+00E9 to
    // U+0142 therefore splits into E9-FF, 100-13F and 140-142, giving \xc3[\xa9-\xbf],
    // \xc4[\x80-\xbf] and \xc5[\x80-\x82].
    char32_t m = (char32_t(1) << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        append_utf8_range(alternatives, lo, lo | m);
        append_utf8_range(alternatives, (lo | m) + 1, hi);
        return;
      }
      if ((hi & m) != m) {
        append_utf8_range(alternatives, lo, (hi & ~m) - 1);
        append_utf8_range(alternatives, hi & ~m, hi);
        return;
      }
    }
  }
  std::string a = utf8_bytes(lo), b = utf8_bytes(hi), seq;
  for (size_t k = 0; k < n; ++k) {
    if (a[k] == b[k]) {
      append_byte(seq, uint8_t(a[k]));
    } else {
      seq += fmt::format("[\\x{:02x}-\\x{:02x}]", uint8_t(a[k]), uint8_t(b[k]));
    }
  }
  alternatives.push_back(std::move(seq));
}

// One character of the given set of scalar ranges, as a regular expression.
std::string class_to_regex(std::vector<Range> ranges, bool negated) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    // Adjacent ranges are joined as well as overlapping ones, so a-c and d-f become a-f. The
    // complement below needs this ascending, disjoint list.
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  if (negated) {
    std::vector<Range> complement;
    char32_t next = 0;
    for (const Range& r : merged) {
      if (r.first > next) complement.push_back({next, r.first - 1});
      next = r.second + 1;
    }
    // After a range ending at kMaxScalar, next is one past it and no tail is added. For "[!b-d]"
    // the result is U+0000 to "a" and "e" to kMaxScalar.
    if (next <= kMaxScalar) complement.push_back({next, kMaxScalar});
    merged = std::move(complement);
  }
  // Surrogates have no UTF-8 form; split every range at the encoding-length boundaries.
  std::vector<std::string> alternatives;
  std::string ascii;
  for (Range r : merged) {
    // Each row has a single encoding length, which append_utf8_range requires, and the gap between
    // the third and fourth rows leaves the surrogates out.
    const char32_t bounds[][2] = {
        {0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, kMaxScalar}};
    for (const auto& b : bounds) {
      char32_t lo = std::max(r.first, b[0]), hi = std::min(r.second, b[1]);
      if (lo > hi) continue;
      if (hi < 0x80) {
        ascii += fmt::format("\\x{:02x}-\\x{:02x}", uint8_t(lo), uint8_t(hi));
      } else {
        append_utf8_range(alternatives, lo, hi);
      }
    }
  }
  if (!ascii.empty()) alternatives.insert(alternatives.begin(), "[" + ascii + "]");
  if (alternatives.empty()) return "[^\\x00-\\xff]";  // an empty set matches nothing
  if (alternatives.size() == 1) return alternatives.front();
  // Without the group, "|" would also split the expression around the class.
  std::string out = "(?:";
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i) out.push_back('|');
    out += alternatives[i];
  }
  out.push_back(')');
  return out;
}

// Serves for one parse, as the cursor is never reset. Backslashes become "/" up front, so a glob
// has no escape character, while glob_ keeps the original spelling for error messages. It is a
// view, so the caller's text must outlive the parser.
class GlobParser {
 public:
  explicit GlobParser(std::string_view glob) : glob_(glob), text_(glob) {
    std::replace(text_.begin(), text_.end(), '\\', '/');
  }

  std::string parse() {
    if (!is_valid_utf8(text_)) fail("invalid UTF-8");
    std::string out = sequence(0, true);
    if (pos_ < text_.size()) fail("unopened alternate group; missing '{'");
    return out;
  }

 private:
  [[noreturn]] void fail(std::string_view reason) const {
    throw Error(fmt::format("error parsing glob '{}': {}", glob_, reason));
  }

  // Translates up to the end of the text or, inside braces (depth > 0), up to the "," or
  // "}" that ends the current alternative. `component_start` tells whether the sequence
  // starts a path component.
  std::string sequence(int depth, bool component_start) {
    std::string out;
    bool at_start = component_start;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // The terminator is left unread for alternatives() to consume. Outside braces a comma is an
      // ordinary character.
      if (c == '}' || (c == ',' && depth > 0)) {
        if (depth == 0) fail("unopened alternate group; missing '{'");
        break;
      }
      ++pos_;
      bool next_start = false;
      switch (c) {
        case '*': {
          size_t run = 1;
          while (pos_ < text_.size() && text_[pos_] == '*') ++pos_, ++run;
          if (run >= 2 && at_start && pos_ < text_.size() && text_[pos_] == '/') {
            ++pos_;
            out += "(?:.*/)?";  // zero or more whole folders
            next_start = true;
          } else {
            out += ".*";
          }
          break;
        }
        case '?':
          out += ".";
          break;
        case '[':
          out += character_class();
          break;
        case '{':
          out += alternatives(depth + 1, at_start);
          break;
        case '/':
          out += "/";
          next_start = true;
          break;
        default:
          append_byte(out, uint8_t(c));
      }
      at_start = next_start;
    }
    return out;
  }

  std::string alternatives(int depth, bool component_start) {
    std::vector<std::string> choices;
    while (true) {
      if (pos_ >= text_.size()) fail("unclosed alternate group; missing '}'");
      std::string choice = sequence(depth, component_start);
      if (pos_ >= text_.size()) fail("unclosed alternate group; missing '}'");
      // Empty choices are dropped: "x{a,}" matches "xa" but not "x", whereas "x{}" adds nothing
      // and matches "x".
      if (!choice.empty()) choices.push_back(std::move(choice));
      // sequence() stopped before the end of the text, so this byte is either "," and another
      // choice follows, or the closing "}".
      if (text_[pos_++] == '}') break;
    }
    if (choices.empty()) return "";
    std::string out = "(?:";
    for (size_t i = 0; i < choices.size(); ++i) {
      if (i) out.push_back('|');
      out += choices[i];
    }
    out.push_back(')');
    return out;
  }

  // After "[": the members up to the closing "]". A "]" right after "[" or "[!" is a
  // member, and so is a "-" that cannot start a range.
  std::string character_class() {
    bool negated = false;
    if (pos_ < text_.size() && text_[pos_] == '!') {
      negated = true;
      ++pos_;
    }
    std::vector<Range> ranges;
    bool first = true;
    while (true) {
      if (pos_ >= text_.size()) fail("unclosed character class; missing ']'");
      if (text_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      char32_t lo = scalar();
      char32_t hi = lo;
      // A "-" just before "]" is left for the next round as a member, so "[a-]" holds "a" and "-".
      if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] != ']') {
        ++pos_;
        hi = scalar();
        if (hi < lo) {
          fail(fmt::format("invalid range; '{}' > '{}'", utf8_bytes(lo), utf8_bytes(hi)));
        }
      }
      ranges.push_back({lo, hi});
    }
    return class_to_regex(std::move(ranges), negated);
  }

  char32_t scalar() {
    auto c = next_scalar(text_, pos_);
    if (!c) fail("invalid UTF-8");  // not reached: the whole text was checked
    return *c;
  }

  std::string_view glob_;
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

std::string glob_to_regex(std::string_view glob) { return GlobParser(glob).parse(); }

RE2::Options glob_regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  // Lets "." and ".*" match line breaks, which file names may contain.
  options.set_dot_nl(true);
  options.set_never_capture(true);
  // A failed compilation is not logged, so callers have to check ok() themselves.
  options.set_log_errors(false);
  options.set_max_mem(int64_t(64) << 20);
  return options;
}

}  // namespace qz
