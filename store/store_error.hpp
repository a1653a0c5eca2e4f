// The error of every store operation. One fixed message per variant; Io and Core name
// their inner error as cause, so the chain survives the conversion into qz::Error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/os_error.hpp"
#include "store/core_error.hpp"
#include "store/object_id.hpp"

namespace qz::store {

class StoreError : public Error {
 public:
  // Declaration order is part of the type's contract.
  enum class Kind {
    Io,
    Core,
    Db,
    Config,
    AlreadyInitialized,
    NotARepository,
    MissingChunk,
    MissingObject,
    CorruptObject,
    RevisionNotFound,
    Network,
  };

  // Conversions: an I/O error becomes Io, a CoreError becomes Core unchanged.
  StoreError(const IoError& error);    // NOLINT(google-explicit-constructor)
  StoreError(const CoreError& error);  // NOLINT(google-explicit-constructor)

  static StoreError db(std::string text);
  static StoreError config(std::string text);
  static StoreError already_initialized(const std::filesystem::path& path);
  static StoreError not_a_repository(const std::filesystem::path& path);
  static StoreError missing_chunk(const ObjectId& id);
  static StoreError missing_object(const ObjectId& id);
  static StoreError corrupt_object(std::string text);
  static StoreError revision_not_found(std::string text);
  static StoreError network(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The text the variant carries (a path in display form for the two path variants).
  const std::string& text() const noexcept { return text_; }
  const std::optional<ObjectId>& id() const noexcept { return id_; }
  const std::optional<IoError>& io_error() const noexcept { return io_; }
  const std::optional<CoreError>& core_error() const noexcept { return core_; }

  // The variant's name with its value, e.g. CorruptObject("...") or
  // Core(Compression("...")).
  std::string debug() const;

 private:
  StoreError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  static StoreError with_text(Kind kind, std::string_view format, std::string text);

  Kind kind_;
  std::string text_;
  std::optional<ObjectId> id_;
  std::optional<IoError> io_;
  std::optional<CoreError> core_;
};

// A path's display form: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace qz::store
