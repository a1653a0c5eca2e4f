// Readers of the messages the runner receives. A field error names its message and
// field; errors in keys and unknown fields name no level.
#include "proto/codec.hpp"
#include "proto/wire_reader.hpp"

namespace qz::proto {

using namespace wire;

namespace {

// Reads every field of one message; `field(key)` handles a known field and returns
// false for an unknown one, which is then skipped.
template <typename OnField>
void read_message(std::string_view bytes, OnField field) {
  Reader r(bytes);
  try {
    while (!r.at_end()) {
      Key key = r.key();
      // A handler that returns false must not have read anything, because skip() starts at the
      // value right after the key.
      if (!field(r, key)) r.skip(key, kRecursionLimit);
    }
  } catch (Failure& failure) {
    // Failure stays internal to the readers; callers see a DecodeError carrying the levels that
    // in_field added on the way up.
    throw DecodeError(std::move(failure.description), std::move(failure.levels));
  }
}

// Runs `read` for a known field and adds the (message, field) level to its failure.
template <typename Read>
void in_field(const char* message, const char* field, Read read) {
  try {
    read();
  } catch (Failure& failure) {
    // The failure is caught by reference and rethrown with a bare throw, so the same object
    // travels on and read_message sees the added level. A wrong wire type in field 7 of a Dispatch
    // arrives there with the level ("Dispatch", "cancel").
    failure.levels.emplace_back(message, field);
    throw;
  }
}

void read_string(Reader& r, Key key, std::string& out) {
  // The wire type is checked before the value is read, so a known field of the wrong type is an
  // error and is not skipped.
  Reader::expect(key, kLengthDelimited);
  // Copies the text, so the message does not depend on the input buffer afterwards. A field that
  // occurs twice keeps its last value.
  out.assign(r.string());
}

void read_bytes(Reader& r, Key key, std::string& out) {
  Reader::expect(key, kLengthDelimited);
  out.assign(r.delimited());
}

template <typename Int>
void read_uint(Reader& r, Key key, Int& out) {
  Reader::expect(key, kVarint);
  // The value is read as 64 bits and cut to the width of Int without an error: with a 32-bit Int,
  // 2^32 + 5 becomes 5.
  out = static_cast<Int>(r.uint64());
}

void read_bool(Reader& r, Key key, bool& out) {
  Reader::expect(key, kVarint);
  out = r.boolean();
}

// One entry of a string-to-string map: a small message of its own whose fields are
// bounded by the entry's length; a field running past it is "delimited length exceeded".
void read_string_entry(Reader& r, Key key, std::unordered_map<std::string, std::string>& map) {
  Reader::expect(key, kLengthDelimited);
  uint64_t length = r.varint();
  // Checked before `end` is computed, so that `end` cannot point past the input.
  if (length > r.remaining()) fail("buffer underflow");
  const char* end = r.position() + length;
  // Either part may be absent and then stays empty; an entry of length 0 maps an empty name to an
  // empty value.
  std::string name, value;
  // The reader knows only the end of the whole message, not of this entry, so a field may read
  // beyond `end`. In an entry of length 3, a string field with a one-byte key, a one-byte length
  // and 5 bytes of text stops 4 bytes too far, and the check after the loop refuses it.
  while (r.position() < end) {
    Key inner = r.key();
    if (inner.field == 1) {
      read_string(r, inner, name);
    } else if (inner.field == 2) {
      read_string(r, inner, value);
    } else {
      // One less than at the top, since the entry is itself one level of nesting.
      r.skip(inner, kRecursionLimit - 1);
    }
  }
  if (r.position() != end) fail("delimited length exceeded");
  // A later entry with the same name replaces the earlier one; a plain insert would keep the
  // first.
  map.insert_or_assign(std::move(name), std::move(value));
}

}  // namespace

Credential decode_credential(std::string_view bytes) {
  Credential m;
  read_message(bytes, [&](Reader& r, Key k) {
    if (k.field != 1) return false;
    in_field("Credential", "token", [&] { read_string(r, k, m.token); });
    return true;
  });
  return m;
}

Ack decode_ack(std::string_view bytes) {
  // Every field counts as unknown and is skipped, yet the input is still walked to its end, so
  // malformed bytes throw here too.
  read_message(bytes, [](Reader&, Key) { return false; });
  return {};
}

Dispatch decode_dispatch(std::string_view bytes) {
  Dispatch m;
  read_message(bytes, [&](Reader& r, Key k) {
    // The field number alone picks the case, and the numbers are the wire contract with the
    // server. Fields that do not occur keep the defaults of Dispatch, so empty input decodes
    // without an error.
    switch (k.field) {
      case 1:
        in_field("Dispatch", "lease", [&] { read_string(r, k, m.lease); });
        return true;
      case 2:
        in_field("Dispatch", "repo", [&] { read_string(r, k, m.repo); });
        return true;
      case 3:
        in_field("Dispatch", "revision", [&] { read_string(r, k, m.revision); });
        return true;
      case 4:
        in_field("Dispatch", "branch", [&] { read_string(r, k, m.branch); });
        return true;
      case 5:
        in_field("Dispatch", "job_json", [&] { read_string(r, k, m.job_json); });
        return true;
      case 6:
        // A map arrives as one field 6 per entry, so each pass adds a single secret to what is
        // already there.
        in_field("Dispatch", "secrets", [&] { read_string_entry(r, k, m.secrets); });
        return true;
      case 7:
        in_field("Dispatch", "cancel", [&] { read_bool(r, k, m.cancel); });
        return true;
      case 8:
        in_field("Dispatch", "cache_key", [&] { read_string(r, k, m.cache_key); });
        return true;
      case 9:
        in_field("Dispatch", "job", [&] { read_string(r, k, m.job); });
        return true;
      case 10:
        in_field("Dispatch", "run", [&] { read_uint(r, k, m.run); });
        return true;
      default:
        return false;
    }
  });
  return m;
}

Source decode_source(std::string_view bytes) {
  Source m;
  // Fields may come in any order, as each one is stored on its own.
  read_message(bytes, [&](Reader& r, Key k) {
    switch (k.field) {
      case 1:
        in_field("Source", "path", [&] { read_string(r, k, m.path); });
        return true;
      case 2:
        in_field("Source", "manifest", [&] { read_bytes(r, k, m.manifest); });
        return true;
      case 3:
        in_field("Source", "executable", [&] { read_bool(r, k, m.executable); });
        return true;
      default:
        return false;
    }
  });
  return m;
}

Block decode_block(std::string_view bytes) {
  Block m;
  // Only the encoding is checked here; compression and size reach the caller as read.
  read_message(bytes, [&](Reader& r, Key k) {
    switch (k.field) {
      case 1:
        in_field("Block", "id", [&] { read_string(r, k, m.id); });
        return true;
      case 2:
        in_field("Block", "compression", [&] { read_uint(r, k, m.compression); });
        return true;
      case 3:
        in_field("Block", "size", [&] { read_uint(r, k, m.size); });
        return true;
      case 4:
        in_field("Block", "data", [&] { read_bytes(r, k, m.data); });
        return true;
      default:
        return false;
    }
  });
  return m;
}

Output decode_output(std::string_view bytes) {
  Output m;
  // The runner writes Output as well as reading it, so these numbers must agree with those its
  // encode_to uses.
  read_message(bytes, [&](Reader& r, Key k) {
    switch (k.field) {
      case 1:
        in_field("Output", "lease", [&] { read_string(r, k, m.lease); });
        return true;
      case 2:
        in_field("Output", "path", [&] { read_string(r, k, m.path); });
        return true;
      case 3:
        in_field("Output", "data", [&] { read_bytes(r, k, m.data); });
        return true;
      case 4:
        in_field("Output", "cache", [&] { read_bool(r, k, m.cache); });
        return true;
      case 5:
        in_field("Output", "eof", [&] { read_bool(r, k, m.eof); });
        return true;
      case 6:
        in_field("Output", "executable", [&] { read_bool(r, k, m.executable); });
        return true;
      default:
        return false;
    }
  });
  return m;
}

}  // namespace qz::proto
