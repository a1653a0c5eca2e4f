/*
 * Builds the store's errors and renders them for messages and debugging. Each factory or
 * converting constructor sets a kind together with the one value that belongs to it: a text, an id
 * or an inner error. debug() relies on that pairing when it reads the optional members without
 * testing them, so a new variant has to fill its value and gain a case there. Paths go through
 * display_path first, so that messages hold valid UTF-8.
 */
#include "store/store_error.hpp"

#include "common/quote.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace qz::store {

// The inner error is kept whole next to the prefixed message, so callers can still inspect it; its
// chain is handed to the base class.
StoreError::StoreError(const IoError& error)
    : Error("I/O error: " + error.message(), error.chain()), kind_(Kind::Io), io_(error) {}

StoreError::StoreError(const CoreError& error)
    : Error("Core engine error: " + error.message(), error.chain()),
      kind_(Kind::Core),
      core_(error) {}

StoreError StoreError::with_text(Kind kind, std::string_view format, std::string text) {
  // The message is formatted before `text` is moved away; swapping the two steps would leave it
  // without its text. fmt::runtime is needed because the format arrives as a parameter, not as a
  // compile-time constant.
  StoreError e(kind, fmt::format(fmt::runtime(format), text));
  e.text_ = std::move(text);
  return e;
}

StoreError StoreError::db(std::string text) {
  return with_text(Kind::Db, "Database error: {}", std::move(text));
}
StoreError StoreError::config(std::string text) {
  return with_text(Kind::Config, "Configuration error: {}", std::move(text));
}
StoreError StoreError::already_initialized(const std::filesystem::path& path) {
  return with_text(Kind::AlreadyInitialized, "Repository already initialized at '{}'",
                   display_path(path));
}
StoreError StoreError::not_a_repository(const std::filesystem::path& path) {
  return with_text(Kind::NotARepository, "Not a qz repository (or any parent up to root): '{}'",
                   display_path(path));
}
StoreError StoreError::missing_chunk(const ObjectId& id) {
  StoreError e(
      Kind::MissingChunk,
      fmt::format("Missing chunk '{}' in local cache (network hydration required)", id.to_hex()));
  // Kept as an id besides its hexadecimal form in the message, so callers need not parse it back.
  e.id_ = id;
  return e;
}
StoreError StoreError::missing_object(const ObjectId& id) {
  StoreError e(Kind::MissingObject, fmt::format("Missing DAG object '{}'", id.to_hex()));
  e.id_ = id;
  return e;
}
StoreError StoreError::corrupt_object(std::string text) {
  return with_text(Kind::CorruptObject, "Corrupt object: {}", std::move(text));
}
StoreError StoreError::revision_not_found(std::string text) {
  return with_text(Kind::RevisionNotFound, "Revision not found: '{}'", std::move(text));
}
StoreError StoreError::network(std::string text) {
  return with_text(Kind::Network, "Network / remote error: {}", std::move(text));
}

std::string StoreError::debug() const {
  auto text = [&](const char* name) {
    return std::string(name) + "(" + quote_escaped(text_) + ")";
  };
  switch (kind_) {
    case Kind::Io:
      // Uses the inner message, without the "I/O error: " prefix that this error's own message
      // carries.
      return "Io(" + quote_escaped(io_->message()) + ")";
    case Kind::Core:
      return "Core(" + core_->debug() + ")";
    case Kind::Db:
      return text("Db");
    case Kind::Config:
      return text("Config");
    case Kind::AlreadyInitialized:
      return text("AlreadyInitialized");
    case Kind::NotARepository:
      return text("NotARepository");
    case Kind::MissingChunk:
      return "MissingChunk(" + id_->debug() + ")";
    case Kind::MissingObject:
      return "MissingObject(" + id_->debug() + ")";
    case Kind::CorruptObject:
      return text("CorruptObject");
    case Kind::RevisionNotFound:
      return text("RevisionNotFound");
    case Kind::Network:
      return text("Network");
  }
  // Every enumerator returns above; this covers a value outside the enumeration.
  return {};
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  // A first estimate: each replaced byte grows to three, so the result can be longer.
  out.reserve(raw.size());
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t start = pos;
    if (next_scalar(raw, pos)) {
      out.append(raw, start, pos - start);
    } else {
      out += "\xEF\xBF\xBD";
      // Resumes one byte after the failed position, wherever the decoder left `pos`. Each
      // undecodable byte thus gets its own U+FFFD, and valid text right after it is kept: 'a',
      // 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
      pos = start + 1;
    }
  }
  return out;
}

}  // namespace qz::store
