/*
 * Pins the texts that StoreError and CoreError give: the message, the debug form and the list of
 * causes. Two table-driven tests build one error per row and compare its forms with literals. A
 * third follows one I/O error as it is wrapped, thrown, caught as the common Error and joined into
 * one line. The last covers a path that is not valid UTF-8.
 */
#include "store/store_error.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace qz::store {
namespace {

// Fills the whole id with 0xab before setting the first byte, so id_of(0x01) reads in hex as 01
// followed by repeated ab.
ObjectId id_of(uint8_t first) {
  ObjectId id;
  id.bytes.fill(0xab);
  id.bytes[0] = first;
  return id;
}

TEST(StoreError, MessagesAndDebugFormsOfEveryVariant) {
  const std::string hex = id_of(0x01).to_hex();
  struct Case {
    StoreError error;
    StoreError::Kind kind;
    std::string message;
    std::string debug;
  };
  // IoError(2) is ENOENT, shown as the system's text with the number appended. The Core row shows
  // nesting: the outer prefix stands before the whole inner message, while the debug form puts
  // Compression inside Core.
  const Case cases[] = {
      {StoreError(IoError(2)), StoreError::Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "Io(\"No such file or directory (os error 2)\")"},
      {StoreError(CoreError::compression("bad")), StoreError::Kind::Core,
       "Core engine error: Compression error: bad", "Core(Compression(\"bad\"))"},
      {StoreError::db("x"), StoreError::Kind::Db, "Database error: x", "Db(\"x\")"},
      {StoreError::config("x"), StoreError::Kind::Config, "Configuration error: x",
       "Config(\"x\")"},
      {StoreError::already_initialized("/r/a"), StoreError::Kind::AlreadyInitialized,
       "Repository already initialized at '/r/a'", "AlreadyInitialized(\"/r/a\")"},
      {StoreError::not_a_repository("/r/b"), StoreError::Kind::NotARepository,
       "Not a qz repository (or any parent up to root): '/r/b'", "NotARepository(\"/r/b\")"},
      {StoreError::missing_chunk(id_of(0x01)), StoreError::Kind::MissingChunk,
       "Missing chunk '" + hex + "' in local cache (network hydration required)",
       "MissingChunk(ObjectId(" + hex + "))"},
      {StoreError::missing_object(id_of(0x01)), StoreError::Kind::MissingObject,
       "Missing DAG object '" + hex + "'", "MissingObject(ObjectId(" + hex + "))"},
      {StoreError::corrupt_object("Invalid chunk ID"), StoreError::Kind::CorruptObject,
       "Corrupt object: Invalid chunk ID", "CorruptObject(\"Invalid chunk ID\")"},
      {StoreError::revision_not_found("main"), StoreError::Kind::RevisionNotFound,
       "Revision not found: 'main'", "RevisionNotFound(\"main\")"},
      {StoreError::network("down"), StoreError::Kind::Network, "Network / remote error: down",
       "Network(\"down\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Io and Core are the kinds that wrap another error, so their cause list must hold something
    // and that of the other kinds must be empty.
    bool has_cause = c.kind == StoreError::Kind::Io || c.kind == StoreError::Kind::Core;
    EXPECT_EQ(c.error.causes().empty(), !has_cause) << c.message;
  }
}

TEST(CoreError, MessagesAndDebugFormsOfEveryVariant) {
  struct Case {
    CoreError error;
    std::string message;
    std::string debug;
  };
  // The hash row holds a leading space and a line break: the message keeps both raw, while the
  // debug form escapes the break.
  const Case cases[] = {
      {CoreError::io(IoError(std::errc::io_error, "seek_write returned 0")),
       "I/O error: seek_write returned 0", "Io(\"seek_write returned 0\")"},
      {CoreError::invalid_hash_hex(" zz\n"), "Invalid object hash hex ' zz\n'",
       "InvalidHashHex(\" zz\\n\")"},
      {CoreError::serialization("Trailing bytes in QZ record"),
       "Serialization error: Trailing bytes in QZ record",
       "Serialization(\"Trailing bytes in QZ record\")"},
      {CoreError::compression("Unknown compression tag byte: 2"),
       "Compression error: Unknown compression tag byte: 2",
       "Compression(\"Unknown compression tag byte: 2\")"},
      {CoreError::integrity_mismatch("aa", "bb"), "Integrity mismatch: expected aa, got bb",
       "IntegrityMismatch { expected: \"aa\", actual: \"bb\" }"},
      {CoreError::invalid_lock_config("x"), "Invalid lock configuration: x",
       "InvalidLockConfig(\"x\")"},
      {CoreError::invalid_vas("x"), "Invalid .qzvas.toml: x", "InvalidVas(\"x\")"},
      {CoreError::merge("x"), "Merge error: x", "Merge(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.causes().empty(), c.error.kind() != CoreError::Kind::Io);
  }
}

// The job's failure line shows the inner message inside the outer one and again as cause.
TEST(StoreError, ChainSurvivesConversionAndCatchAsCommonError) {
  auto core = CoreError::io(IoError(13));
  StoreError outer = core;
  const std::string io_text = "Permission denied (os error 13)";
  EXPECT_EQ(outer.kind(), StoreError::Kind::Core);
  EXPECT_EQ(outer.core_error()->kind(), CoreError::Kind::Io);
  // Causes run from the outermost inward and leave out the error's own message: first the
  // CoreError's message, then the bare I/O text.
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"I/O error: " + io_text, io_text}));
  try {
    throw outer;
  } catch (const Error& e) {
    // Each level's message already contains the one below it, so the joined line holds the I/O
    // text three times: in the outer message, in the core message and alone.
    EXPECT_EQ(join_chain(to_error(e)), "Core engine error: I/O error: " + io_text +
                                           ": I/O error: " + io_text + ": " + io_text);
    EXPECT_EQ(join_chain(e.context("Check out files")), "Check out files: " + join_chain(outer));
  }
}

TEST(StoreError, PathsShowInvalidUtf8AsReplacementCharacter) {
  auto e =
      StoreError::already_initialized(std::filesystem::path("/r/\xff"
                                                            "x"));
  // 0xff cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the x after it is
  // kept.
  EXPECT_EQ(e.message(), "Repository already initialized at '/r/\xEF\xBF\xBDx'");
}

}  // namespace
}  // namespace qz::store
