// The console description of each gRPC status code.
#pragma once

#include <string_view>

namespace qz::proto {

// "Internal error" for 13 and so on; a code outside 0..16 reads as "Unknown error".
std::string_view status_code_description(int code);

}  // namespace qz::proto
