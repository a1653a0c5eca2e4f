// Secret masking: every secret value of a job is replaced by "***" before any text
// reaches the job log.
#pragma once

#include <cstdint>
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
  explicit SecretMasker(std::vector<std::string> values);

  // Replaces each secret value in `text` by "***", one value after another; each value is
  // searched for from the left, without overlaps, in the text as the earlier values left
  // it (their "***" marks included). An empty value matches at every character boundary,
  // so "ab" becomes "***a***b***" and "" becomes "***". Text without any occurrence is
  // copied once and not otherwise touched.
  std::string mask(std::string_view text) const;

  bool empty() const noexcept { return values_.empty(); }

 private:
  // Whether any value occurs in `text`, from one pass for all values together. Text in
  // which none occurs comes out unchanged, since only a replacement could make one occur.
  bool any_occurs(std::string_view text) const;

  static constexpr size_t kPrefilterBytes = 4;

  std::vector<std::string> values_;
  // The pass's tables: for each of the first four bytes of every value, a bit per value
  // group (value index mod 8) looked up by the byte's low and high halves, each table
  // given twice for the two halves of a 256-bit register. Used only when no value is
  // empty and the processor has AVX2.
  bool prefilter_ = false;
  // [byte place][low half, high half][256-bit register].
  alignas(32) uint8_t tables_[kPrefilterBytes][2][32] = {};
};

// One-off form of SecretMasker(secrets).mask(text).
std::string mask_secret_values(std::string_view text,
                               const std::unordered_map<std::string, std::string>& secrets);

// The offset of the first occurrence of `needle` (not empty) in `haystack` at or after
// `from`, or npos. Worst case linear in the haystack, whatever the needle.
size_t find_secret(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace qz
