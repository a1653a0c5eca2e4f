// The inner error of the store's decoding and verification steps (id parsing, codec
// tags, payload decoding, manifests, digest checks). One fixed message per variant.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/os_error.hpp"

namespace qz::store {

class CoreError : public Error {
 public:
  // Declaration order is part of the type's contract.
  enum class Kind {
    Io,
    InvalidHashHex,
    Serialization,
    Compression,
    IntegrityMismatch,
    InvalidLockConfig,
    InvalidVas,
    Merge,
  };

  static CoreError io(const IoError& error);
  static CoreError invalid_hash_hex(std::string text);
  static CoreError serialization(std::string text);
  static CoreError compression(std::string text);
  static CoreError integrity_mismatch(std::string expected, std::string actual);
  static CoreError invalid_lock_config(std::string text);
  static CoreError invalid_vas(std::string text);
  static CoreError merge(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The text the variant carries (for IntegrityMismatch: `expected`).
  const std::string& text() const noexcept { return text_; }
  const std::string& expected() const noexcept { return text_; }
  const std::string& actual() const noexcept { return actual_; }
  // Present for Io only.
  const std::optional<IoError>& io_error() const noexcept { return io_; }

  // The variant's name with its value, e.g. Compression("...") or
  // IntegrityMismatch { expected: "...", actual: "..." }.
  std::string debug() const;

 private:
  CoreError(Kind kind, std::string message, std::vector<std::string> causes)
      : Error(std::move(message), std::move(causes)), kind_(kind) {}
  static CoreError with_text(Kind kind, std::string_view format, std::string text);

  Kind kind_;
  std::string text_;
  std::string actual_;
  std::optional<IoError> io_;
};

}  // namespace qz::store
