// Secret masking: every secret value of a job is replaced by "***" before any text
// reaches the job log.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz {

inline constexpr std::string_view kSecretMask = "***";

// The secret values of one job, in the order they are applied. The order is taken from
// the secrets map once, so that it is the same for every text of the job.
class SecretMasker {
 public:
  SecretMasker() = default;
  explicit SecretMasker(const std::unordered_map<std::string, std::string>& secrets);
  // The values in the order given.
  explicit SecretMasker(std::vector<std::string> values) : values_(std::move(values)) {}

  // Replaces each secret value in `text` by "***", one value after another; each value is
  // searched for from the left, without overlaps, in the text as the earlier values left
  // it (their "***" marks included). An empty value matches at every character boundary,
  // so "ab" becomes "***a***b***" and "" becomes "***". Text without any occurrence is
  // copied once and not otherwise touched.
  std::string mask(std::string_view text) const;

  bool empty() const noexcept { return values_.empty(); }

 private:
  std::vector<std::string> values_;
};

// One-off form of SecretMasker(secrets).mask(text).
std::string mask_secret_values(std::string_view text,
                               const std::unordered_map<std::string, std::string>& secrets);

// The offset of the first occurrence of `needle` (not empty) in `haystack` at or after
// `from`, or npos. Worst case linear in the haystack, whatever the needle.
size_t find_secret(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace qz
