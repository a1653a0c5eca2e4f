// The memory limit of a docker step: the job's `resources.memory` text read as MiB.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz {

// Reads a memory text such as "2gb", "512MB" or "512" as a number of MiB; 0 (also for an
// empty text) means no limit. A "GB" or "MB" suffix is recognised in any letter case, and
// the number before it is an unsigned 32-bit decimal with an optional leading '+'.
// Throws Error "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
uint64_t parse_memory_mb(std::string_view text);

}  // namespace qz
