// Secret masking: every secret value of a job is replaced by "***" before any text
// reaches the job log.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qz {

inline constexpr std::string_view kSecretMask = "***";

// Replaces each secret value in `text` by "***", one value after another in the map's
// iteration order; each value is searched for from the left, without overlaps, in the
// text as the earlier values left it. An empty value matches at every character
// boundary, so "ab" becomes "***a***b***" and "" becomes "***".
std::string mask_secret_values(std::string_view text,
                               const std::unordered_map<std::string, std::string>& secrets);

}  // namespace qz
