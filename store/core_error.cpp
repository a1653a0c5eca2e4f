/*
 * Builds the store's inner errors and renders them for debugging. Each factory fixes a kind and
 * its message and keeps the original value beside it, so a caller can read the value back without
 * parsing the message. debug() works from the kind and those kept values, not from the message.
 */
#include "store/core_error.hpp"

#include "common/quote.hpp"

#include <fmt/format.h>

namespace qz::store {

// The message is formatted before text is moved into the error; the other way round it would be
// built from a moved-from string. fmt::runtime is needed because the format is a parameter, not a
// compile-time constant.
CoreError CoreError::with_text(Kind kind, std::string_view format, std::string text) {
  CoreError e(kind, fmt::format(fmt::runtime(format), text), {});
  e.text_ = std::move(text);
  return e;
}

// The only factory that sets Kind::Io, and it fills io_ each time; debug() relies on that when it
// dereferences io_ without a test.
CoreError CoreError::io(const IoError& error) {
  CoreError e(Kind::Io, "I/O error: " + error.message(), error.chain());
  e.io_ = error;
  return e;
}

CoreError CoreError::invalid_hash_hex(std::string text) {
  // For "zz" the message is Invalid object hash hex 'zz', while text() gives just zz.
  return with_text(Kind::InvalidHashHex, "Invalid object hash hex '{}'", std::move(text));
}
CoreError CoreError::serialization(std::string text) {
  return with_text(Kind::Serialization, "Serialization error: {}", std::move(text));
}
CoreError CoreError::compression(std::string text) {
  return with_text(Kind::Compression, "Compression error: {}", std::move(text));
}
CoreError CoreError::invalid_lock_config(std::string text) {
  return with_text(Kind::InvalidLockConfig, "Invalid lock configuration: {}", std::move(text));
}
CoreError CoreError::invalid_vas(std::string text) {
  return with_text(Kind::InvalidVas, "Invalid .qzvas.toml: {}", std::move(text));
}
CoreError CoreError::merge(std::string text) {
  return with_text(Kind::Merge, "Merge error: {}", std::move(text));
}

CoreError CoreError::integrity_mismatch(std::string expected, std::string actual) {
  CoreError e(Kind::IntegrityMismatch,
              fmt::format("Integrity mismatch: expected {}, got {}", expected, actual), {});
  e.text_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + quote_escaped(io_->message()) + ")";
    case Kind::InvalidHashHex:
      return "InvalidHashHex(" + quote_escaped(text_) + ")";
    case Kind::Serialization:
      return "Serialization(" + quote_escaped(text_) + ")";
    case Kind::Compression:
      return "Compression(" + quote_escaped(text_) + ")";
    case Kind::IntegrityMismatch:
      return "IntegrityMismatch { expected: " + quote_escaped(text_) +
             ", actual: " + quote_escaped(actual_) + " }";
    case Kind::InvalidLockConfig:
      return "InvalidLockConfig(" + quote_escaped(text_) + ")";
    case Kind::InvalidVas:
      return "InvalidVas(" + quote_escaped(text_) + ")";
    case Kind::Merge:
      return "Merge(" + quote_escaped(text_) + ")";
  }
  // Reached only by a value outside the enumeration. Having no default case lets compilers warn
  // when a new kind is not handled above.
  return {};
}

}  // namespace qz::store
