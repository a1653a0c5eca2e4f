// A strict, streaming JSON reader for typed records: the caller asks for the value it
// expects next and the cursor either reads it or fails with a message that names what it
// found and what was expected, followed by " at line {} column {}" (1-based; the column
// counts bytes of the line up to and including the last byte the reading looked at).
//
// Nothing is read into a tree: a value of the wrong type is refused where it starts
// (a string or number is read to its end first, to be named in the message), so the
// first rule that fails ends the reading at the earliest possible place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::json {

// Arrays and objects nest at most this deep; the container that would open the next
// level fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte without taking it; 0 at the end.
  char peek();
  bool at_end() {
    peek();
    return pos_ >= text_.size();
  }

  // Throws Error(message + position), the position being that of the byte the reading
  // has looked at last: the byte at the cursor when `peeked`, else the one before it.
  [[noreturn]] void fail(std::string_view message, bool peeked = true) const;
  // "invalid type: {found}, expected {expected}", the found value read to its end when it
  // is a string, number or literal; a syntax error when no value starts here.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // True and the literal taken when the next value is `null`.
  bool take_null();
  bool read_bool(std::string_view expected);
  std::string read_string(std::string_view expected);
  // An integer written without fraction or exponent, within [min, max]; `expected` names
  // the width ("u8", "i16", ...).
  int64_t read_integer(int64_t min, int64_t max, std::string_view expected);

  // Containers. begin_* returns false, taking nothing, when the next value is not of that
  // kind. next_element / next_key move to the next member: false at the closing bracket,
  // which is then taken.
  bool begin_array();
  bool next_element();
  bool begin_object();
  // Reads the next key (not its colon, so that a refused key fails at its closing
  // quote); false at '}'.
  bool next_key(std::string& key);
  void take_colon();
  // The end of an array whose every expected element has been read: ']' ends it, more
  // elements fail with "trailing characters" ("trailing comma" when only a comma follows).
  void end_array();

  // Fails with "trailing characters" unless only whitespace is left.
  void end_document();

 private:
  void enter();
  void expect_literal(std::string_view word);
  void read_string_body(std::string& out);
  void read_hex_escape(std::string& out);
  unsigned read_hex4();
  // Reads a number token; `integral` is false when it has a fraction or an exponent.
  std::string_view read_number_token(bool& integral);
  std::string describe_found();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether its first member is still to come.
  std::string first_;
};

}  // namespace qz::json
