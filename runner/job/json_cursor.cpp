/*
 * Parses one text from left to right through a single position that all readers share. The public
 * value readers skip whitespace, judge a value by its first byte, then take it or throw through
 * fail, which works out line and column from where the position stands at that moment. Containers
 * are driven by the caller: a begin call that returns true pushes a flag onto first_, next_element
 * or next_key must then be called before each member, and taking the closing bracket pops the
 * flag. Calling those without an open container would read an empty first_.
 */
#include "runner/job/json_cursor.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/utf8.hpp"

namespace qz::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A found string as the message shows it: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up do not compare as negative and fall into the
  // control-character branch; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += char(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

char Cursor::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  // A zero byte in the text looks like the end here, so callers that must tell the two apart ask
  // at_end(), which compares positions.
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void Cursor::fail(std::string_view message, bool peeked) const {
  size_t end = peeked ? std::min(pos_ + 1, text_.size()) : pos_;
  std::string_view seen = text_.substr(0, end);
  size_t line = 1 + size_t(std::count(seen.begin(), seen.end(), '\n'));
  size_t last_break = seen.rfind('\n');
  size_t column = last_break == std::string_view::npos ? end : end - last_break - 1;
  throw Error(fmt::format("{} at line {} column {}", message, line, column));
}

// Stops on the first byte that differs, so `nulx` fails at the x, while `nul` at the end of the
// text is reported as EOF.
void Cursor::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_] != c) fail("expected ident");
    ++pos_;
  }
}

// Takes a literal, string or number whole but leaves the cursor on the bracket of an array or
// object. The caller has to know which happened to report the right position.
std::string Cursor::describe_found() {
  switch (peek()) {
    case 'n':
      expect_literal("null");
      return "null";
    case 't':
      expect_literal("true");
      return "boolean `true`";
    case 'f':
      expect_literal("false");
      return "boolean `false`";
    case '"': {
      std::string s;
      ++pos_;
      read_string_body(s);
      return "string " + quoted(s);
    }
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      break;
  }
  char c = peek();
  if (c == '-' || is_digit(c)) {
    bool integral = true;
    std::string_view token = read_number_token(integral);
    return fmt::format("{} `{}`", integral ? "integer" : "floating point", token);
  }
  if (at_end()) fail("EOF while parsing a value");
  fail("expected value");
}

void Cursor::fail_invalid_type(std::string_view expected) {
  // Read before describe_found moves the cursor. A container is still under the cursor afterwards
  // and needs the peeked position; a scalar has been passed, so its last byte is the one before
  // the cursor. A refused `12` at the start of a text is reported at column 2.
  char c = peek();
  bool container = c == '[' || c == '{';
  std::string found = describe_found();
  fail(fmt::format("invalid type: {}, expected {}", found, expected), container);
}

bool Cursor::take_null() {
  // Only the first byte decides: a word that starts with n but is not null throws instead of
  // returning false.
  if (peek() != 'n') return false;
  expect_literal("null");
  return true;
}

bool Cursor::read_bool(std::string_view expected) {
  char c = peek();
  if (c == 't') {
    expect_literal("true");
    return true;
  }
  if (c == 'f') {
    expect_literal("false");
    return false;
  }
  fail_invalid_type(expected);
}

std::string Cursor::read_string(std::string_view expected) {
  if (peek() != '"') fail_invalid_type(expected);
  ++pos_;
  std::string out;
  read_string_body(out);
  return out;
}

// Expects the opening quote to be taken already and leaves the cursor after the closing one.
// Decoded text is appended, so the caller supplies an empty string.
void Cursor::read_string_body(std::string& out) {
  while (true) {
    // Copy the plain run up to the next byte that needs a look.
    size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      size_t at = pos_;
      if (!next_scalar(text_, pos_)) fail("invalid unicode code point");
      out.append(text_.substr(at, pos_ - at));
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    char e = text_[pos_];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        ++pos_;
        read_hex_escape(out);
        // Skips the shared ++pos_ below, because read_hex_escape has already moved past the last
        // digit.
        continue;
      default:
        fail("invalid escape");
    }
    ++pos_;
  }
}

// Starts on the first digit and ends after the fourth. A bad digit fails with the cursor still on
// it, so the message points at that digit.
unsigned Cursor::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    int digit = hex_value(text_[pos_]);
    if (digit < 0) fail("invalid escape");
    value = value * 16 + unsigned(digit);
    ++pos_;
  }
  return value;
}

void Cursor::read_hex_escape(std::string& out) {
  unsigned unit = read_hex4();
  // A low surrogate is only valid as the second half of a pair. The digits are already taken,
  // hence the unpeeked position.
  if (unit >= 0xDC00 && unit <= 0xDFFF) fail("lone trailing surrogate in hex escape", false);
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, char32_t(unit));
    return;
  }
  if (text_.substr(pos_, 2) != "\\u") {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    fail("lone leading surrogate in hex escape", false);
  }
  pos_ += 2;
  unsigned low = read_hex4();
  if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", false);
  append_utf8(out, char32_t(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
}

std::string_view Cursor::read_number_token(bool& integral) {
  size_t start = pos_;
  integral = true;
  // Demands at least one digit, which is what refuses `-`, `1.` and `1e+`.
  auto digits = [&] {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  // Reads without a bounds check: callers must have peeked a '-' or a digit here.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;  // no digit may follow a leading zero; the container refuses one
  } else {
    digits();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    digits();
  }
  return text_.substr(start, pos_ - start);
}

int64_t Cursor::read_integer(int64_t min, int64_t max, std::string_view expected) {
  char c = peek();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected);
  bool integral = true;
  std::string_view token = read_number_token(integral);
  if (!integral) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", token, expected), false);
  }
  bool negative = token[0] == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  // Every width here fits in 32 bits, so more than 11 digits is out of range anyway.
  int64_t magnitude = 0;
  // The token has no leading zeros, so its digit count bounds its size, and 11 digits cannot
  // overflow the 64-bit sum.
  bool in_range = digits.size() <= 11;
  if (in_range) {
    for (char d : digits) magnitude = magnitude * 10 + (d - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  // in_range has to be tested too: for an overlong number the magnitude stayed 0, which could pass
  // the min and max checks. With limits 0 and 255, `300` fails on max.
  if (!in_range || value < min || value > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", token, expected), false);
  }
  return value;
}

void Cursor::enter() {
  // The size of first_ is the current depth. Checking before the bracket is taken puts the error
  // on that bracket.
  if (int(first_.size()) >= kMaxDepth) fail("recursion limit exceeded");
  ++pos_;
  first_.push_back(1);
}

bool Cursor::begin_array() {
  if (peek() != '[') return false;
  enter();
  return true;
}

bool Cursor::begin_object() {
  if (peek() != '{') return false;
  enter();
  return true;
}

// On true the cursor stands at the element and the caller must read it before calling again. For
// `[1,2]` the first call only clears the flag, the second takes the comma, and the third takes the
// bracket and returns false.
bool Cursor::next_element() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = 0;
    if (at_end()) fail("EOF while parsing a list");
    return true;
  }
  if (c != ',') {
    if (at_end()) fail("EOF while parsing a list");
    fail("expected `,` or `]`");
  }
  ++pos_;
  c = peek();
  if (c == ']') fail("trailing comma");
  if (at_end()) fail("EOF while parsing a value");
  return true;
}

// Never returns unless the next byte is ']'. A comma is taken only to choose between the two
// messages.
void Cursor::end_array() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return;
  }
  if (at_end()) fail("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail("trailing comma");
  }
  fail("trailing characters");
}

// On true the caller still has to call take_colon and read the value; on false `key` keeps its
// former content.
bool Cursor::next_key(std::string& key) {
  char c = peek();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = 0;
  } else {
    if (c != ',') {
      if (at_end()) fail("EOF while parsing an object");
      fail("expected `,` or `}`");
    }
    ++pos_;
    c = peek();
    if (c == '}') fail("trailing comma");
  }
  // Reached both for a first key and after a comma, so `{,` is refused here as a key that is not a
  // string.
  if (c != '"') {
    if (at_end()) fail("EOF while parsing an object");
    fail("key must be a string");
  }
  ++pos_;
  key.clear();
  read_string_body(key);
  return true;
}

void Cursor::take_colon() {
  char c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (at_end()) fail("EOF while parsing an object");
  fail("expected `:`");
}

void Cursor::end_document() {
  if (!at_end()) fail("trailing characters");
}

}  // namespace qz::json
