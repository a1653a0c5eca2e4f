/*
 * Checks the Protobuf decoders against messages spelled out byte by byte, so the expected results
 * rest on the wire format and not on the encoder. A table drives the refusals: each row's bytes go
 * through one decoder, and the text of the thrown DecodeError is compared whole. The other tests
 * feed in bytes that must be accepted and, where there are fields to read, compare them. In these
 * bytes a key is the field number times 8 plus the wire type, so 0a is field 1 with wire type 2,
 * length-delimited.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "tests/proto/hex.hpp"

namespace qz::proto {
namespace {

using test::hex;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The error text a decoder gives for `bytes`, or "" when it accepts them.
std::string refusal(const std::function<void(std::string_view)>& decoder,
                    const std::string& bytes) {
  // Only DecodeError is turned into text; another exception type would escape and fail the calling
  // test.
  try {
    decoder(bytes);
  } catch (const DecodeError& e) {
    return e.message();
  }
  return "";
}

TEST(DecodeErrors, EveryRefusalText) {
  // The decoders return different types, so each lambda drops the result to fit the one signature
  // that the table stores.
  const auto dispatch = [](std::string_view b) { decode_dispatch(b); };
  const auto source = [](std::string_view b) { decode_source(b); };
  const auto block = [](std::string_view b) { decode_block(b); };
  const auto output = [](std::string_view b) { decode_output(b); };
  const auto credential = [](std::string_view b) { decode_credential(b); };
  const auto ack = [](std::string_view b) { decode_ack(b); };
  struct Case {
    const char* what;
    std::function<void(std::string_view)> decoder;
    std::string bytes;
    std::string text;  // after "failed to decode Protobuf message: "
  };
  // The key 80 80 80 80 10 puts 0x10 at bit 28, which makes 2^32, one more than 32 bits hold. Two
  // rows differ only in where the bytes run out: in 32 02 0a 05 the entry is 2 bytes long but its
  // field claims 5. With five more bytes in the message the entry's length is exceeded; with only
  // one, the whole buffer underflows. The last row's length c8 01 is 200, for 100 start and 100
  // end bytes.
  const Case cases[] = {
      {"key above 32 bits", dispatch, hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"wire type 6", dispatch, hex("0e"), "invalid wire type value: 6"},
      {"wire type 7", ack, hex("0f"), "invalid wire type value: 7"},
      {"field 0 in Ack", ack, hex("00"), "invalid tag value: 0"},
      {"field 0 after a field", dispatch, hex("0a 00 02 00"), "invalid tag value: 0"},
      {"text as varint", dispatch, hex("08 01"),
       "Dispatch.lease: invalid wire type: Varint (expected LengthDelimited)"},
      {"bool as bytes", dispatch, hex("3a 00"),
       "Dispatch.cancel: invalid wire type: LengthDelimited (expected Varint)"},
      {"uint64 as fixed64", dispatch, hex("51 00 00 00 00 00 00 00 00"),
       "Dispatch.run: invalid wire type: SixtyFourBit (expected Varint)"},
      {"uint32 as fixed32", block, hex("15 00 00 00 00"),
       "Block.compression: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"text as group", source, hex("0b 0c"),
       "Source.path: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"map as end group", dispatch, hex("34"),
       "Dispatch.secrets: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"eleven-byte varint", dispatch, hex("50 ff ff ff ff ff ff ff ff ff ff 01"),
       "Dispatch.run: invalid varint"},
      {"tenth byte above 1", dispatch, hex("50 ff ff ff ff ff ff ff ff ff 02"),
       "Dispatch.run: invalid varint"},
      {"truncated value", block, hex("18 ff"), "Block.size: invalid varint"},
      {"truncated key", dispatch, hex("ff"), "invalid varint"},
      {"text past the end", dispatch, hex("0a 05 61"), "Dispatch.lease: buffer underflow"},
      {"bytes past the end", output, hex("1a 05"), "Output.data: buffer underflow"},
      {"unknown fixed64 past the end", dispatch, hex("a1 01 00 00 00"), "buffer underflow"},
      {"unknown fixed32 past the end", ack, hex("0d 00"), "buffer underflow"},
      {"unknown bytes past the end", dispatch, hex("a2 01 05 00"), "buffer underflow"},
      {"bad UTF-8 path", source, hex("0a 01 ff"),
       "Source.path: invalid string value: data is not UTF-8 encoded"},
      {"bad UTF-8 token", credential, hex("0a 02 c0 80"),
       "Credential.token: invalid string value: data is not UTF-8 encoded"},
      {"bad UTF-8 secret name", dispatch, hex("32 03 0a 01 ff"),
       "Dispatch.secrets: invalid string value: data is not UTF-8 encoded"},
      {"bad UTF-8 secret value", dispatch, hex("32 03 12 01 ff"),
       "Dispatch.secrets: invalid string value: data is not UTF-8 encoded"},
      {"secret entry past the end", dispatch, hex("32 05 0a 01"),
       "Dispatch.secrets: buffer underflow"},
      {"field past the entry's end", dispatch, hex("32 02 0a 05 61 62 63 64 65"),
       "Dispatch.secrets: delimited length exceeded"},
      {"field past the whole message", dispatch, hex("32 02 0a 05 61"),
       "Dispatch.secrets: buffer underflow"},
      {"wrong wire type in an entry", dispatch, hex("32 02 08 01"),
       "Dispatch.secrets: invalid wire type: Varint (expected LengthDelimited)"},
      {"stray end group", ack, hex("0c"), "unexpected end group tag"},
      {"end group of another field", ack, hex("0b 14"), "unexpected end group tag"},
      {"group without its end", ack, hex("0b"), "invalid varint"},
      {"101 nested groups", ack, repeat("\x0b", 101) + repeat("\x0c", 101),
       "recursion limit reached"},
      {"a field inside 100 nested groups", ack,
       repeat("\x0b", 100) + hex("08 01") + repeat("\x0c", 100), "recursion limit reached"},
      {"100 nested groups in an entry", dispatch,
       hex("32 c8 01") + repeat("\x1b", 100) + repeat("\x1c", 100),
       "Dispatch.secrets: recursion limit reached"},
  };
  // An accepted input yields an empty string, which cannot equal a text that starts with the
  // common prefix, so it fails here too.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.decoder, c.bytes), "failed to decode Protobuf message: " + c.text)
        << c.what;
  }
}

// The accepted side of the recursion limit. A field inside a group counts as a level, so 100 empty
// groups pass but a varint fits only within 99. A map entry also uses up a level, which leaves 99
// groups inside it; c6 01 is its length, 198. The entry uses 1b and 1c, field 3, because fields 1
// and 2 are its name and value.
TEST(DecodeErrors, NestingUpToTheLimitIsSkipped) {
  EXPECT_NO_THROW(decode_ack(repeat("\x0b", 100) + repeat("\x0c", 100)));
  EXPECT_NO_THROW(decode_ack(repeat("\x0b", 99) + hex("08 01") + repeat("\x0c", 99)));
  EXPECT_NO_THROW(decode_dispatch(hex("32 c6 01") + repeat("\x1b", 99) + repeat("\x1c", 99)));
}

TEST(DecodeAck, SkipsEveryKindOfUnknownField) {
  // In order: a varint (150), a fixed64, two length-delimited bytes, group 4 holding a varint and
  // an empty group 5, then a fixed32. The inner group must be closed by 2c before 24 closes the
  // outer one.
  std::string bytes =
      hex("08 96 01 11 01 02 03 04 05 06 07 08 1a 02 61 62 23 28 01 2b 2c 24 2d 01 02 03 04");
  EXPECT_NO_THROW(decode_ack(bytes));
  EXPECT_NO_THROW(decode_ack(""));
}

TEST(DecodeDispatch, EveryField) {
  // Fields 1 to 10 in order. The secrets entry has length 8: three bytes for the name "k" and five
  // for the value "val".
  Dispatch d = decode_dispatch(
      hex("0a 01 4c 12 01 72 1a 02 72 31 22 01 62 2a 02 7b 7d 32 08 0a 01 6b 12 03 76 61 6c "
          "38 01 42 01 63 4a 01 6a 50 2a"));
  EXPECT_EQ(d.lease, "L");
  EXPECT_EQ(d.repo, "r");
  EXPECT_EQ(d.revision, "r1");
  EXPECT_EQ(d.branch, "b");
  EXPECT_EQ(d.job_json, "{}");
  EXPECT_EQ(d.secrets, (std::unordered_map<std::string, std::string>{{"k", "val"}}));
  EXPECT_TRUE(d.cancel);
  EXPECT_EQ(d.cache_key, "c");
  EXPECT_EQ(d.job, "j");
  EXPECT_EQ(d.run, 42u);
}

TEST(DecodeDispatch, SecretEntries) {
  // The same name twice keeps the second value.
  auto twice = decode_dispatch(hex("32 06 0a 01 6b 12 01 31 32 06 0a 01 6b 12 01 32"));
  EXPECT_EQ(twice.secrets, (std::unordered_map<std::string, std::string>{{"k", "2"}}));
  // Missing name or value is empty; unknown entry fields are skipped; fields in any order.
  auto partial =
      decode_dispatch(hex("32 00 32 03 12 01 76 32 03 0a 01 6e 32 08 18 05 12 01 78 0a 01 79"));
  // Four entries give three secrets: the first two both lack a name, so they share the empty key,
  // and the "v" of the second replaces the empty value of the first.
  EXPECT_EQ(partial.secrets,
            (std::unordered_map<std::string, std::string>{{"", "v"}, {"n", ""}, {"y", "x"}}));
}

TEST(DecodeDispatch, LaterOccurrenceReplacesEarlier) {
  // The second lease is shorter than the first, so appending or leaving a tail of "abc" would
  // show. The second cancel is an explicit 0, which must still override the earlier 1.
  auto d = decode_dispatch(hex("0a 03 61 62 63 0a 01 78 38 01 38 00 50 05 50 07"));
  EXPECT_EQ(d.lease, "x");
  EXPECT_FALSE(d.cancel);
  EXPECT_EQ(d.run, 7u);
}

TEST(DecodeDispatch, WideVarints) {
  // Nine ff bytes supply 63 bits and the tenth byte, 01, supplies the last one. A tenth byte of 02
  // is refused in the table above.
  EXPECT_EQ(decode_dispatch(hex("50 ff ff ff ff ff ff ff ff ff 01")).run,
            std::numeric_limits<uint64_t>::max());
  // Only bit 63 is set here, so the flag must be tested on all 64 bits; cutting the value to 32
  // bits first would read it as false.
  EXPECT_TRUE(decode_dispatch(hex("38 80 80 80 80 80 80 80 80 80 01")).cancel);
  EXPECT_TRUE(decode_dispatch(hex("38 07")).cancel);
  // A padded varint is still the value it spells.
  EXPECT_EQ(decode_dispatch(hex("50 81 80 00")).run, 1u);
}

TEST(DecodeBlock, ThirtyTwoBitFieldsKeepTheLowBits) {
  auto b = decode_block(hex("0a 01 61 10 ac 02 18 85 80 80 80 10 22 02 00 ff"));
  EXPECT_EQ(b.id, "a");
  EXPECT_EQ(b.compression, 300u);  // accepted here; the checkout refuses it
  // The size bytes 85 80 80 80 10 spell 2^32 + 5, and the low 32 bits of that are 5.
  EXPECT_EQ(b.size, 5u);
  // The explicit length is needed because the data starts with a zero byte, at which a plain
  // literal would end.
  EXPECT_EQ(b.data, std::string("\0\xff", 2));
}

TEST(DecodeSourceAndOutput, BytesNeedNotBeText) {
  // The manifest ff fe is not valid UTF-8 and is still accepted, whereas the same kind of bytes in
  // the path are refused as a bad string.
  auto s = decode_source(hex("0a 01 70 12 02 ff fe 18 01"));
  EXPECT_EQ(s.path, "p");
  EXPECT_EQ(s.manifest, "\xff\xfe");
  EXPECT_TRUE(s.executable);
  // The trailing f8 01 09 is an unknown field with a two-byte key: 248 is 31 times 8, so field 31
  // as a varint, and it must be skipped.
  auto o = decode_output(hex("0a 01 4c 12 03 61 2f 62 1a 01 ff 20 01 28 01 30 01 f8 01 09"));
  EXPECT_EQ(o.lease, "L");
  EXPECT_EQ(o.path, "a/b");
  EXPECT_EQ(o.data, "\xff");
  EXPECT_TRUE(o.cache && o.eof && o.executable);
  EXPECT_EQ(decode_credential(hex("0a 03 74 6f 6b")).token, "tok");
}

}  // namespace
}  // namespace qz::proto
