// Feeds arbitrary bytes to every message reader. A reader may refuse its input only with
// a DecodeError; an accepted Output must survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/codec.hpp"

using namespace qz::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0:
        decode_credential(bytes);
        break;
      case 1:
        decode_ack(bytes);
        break;
      case 2:
        decode_dispatch(bytes);
        break;
      case 3:
        decode_source(bytes);
        break;
      case 4:
        decode_block(bytes);
        break;
      case 5: {
        Output out = decode_output(bytes);
        std::string again = encode(out);
        if (again.size() != encoded_size(out)) std::abort();
        Output back = decode_output(again);
        if (back.lease != out.lease || back.path != out.path || back.data != out.data ||
            back.cache != out.cache || back.eof != out.eof || back.executable != out.executable)
          std::abort();
        break;
      }
    }
  } catch (const DecodeError& e) {
    if (e.message().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
  }
  return 0;
}
