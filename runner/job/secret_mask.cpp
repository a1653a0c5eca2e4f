#include "runner/job/secret_mask.hpp"

#include <immintrin.h>

#include <cstring>

namespace qz {

namespace {

constexpr size_t npos = std::string_view::npos;

// Candidate filter over blocks of the haystack: a position is looked at only when both
// the needle's first and last bytes are in place there, which rules out almost every
// position in one vector compare each. `Block` is the vector width in bytes.
//
// Each candidate that fails costs a compare; when failures pile up (a needle such as
// "aaab" in a run of 'a'), the rest is left to memmem, which is linear in the worst case.
template <size_t Block, typename Scan>
size_t find_filtered(const char* s, size_t n, const char* needle, size_t m, size_t from,
                     Scan scan) {
  size_t misses = 0;
  const size_t miss_limit = 64 + (n - from) / 16;
  size_t i = from;
  for (; i + m - 1 + Block <= n; i += Block) {
    unsigned mask = scan(s + i, s + i + m - 1);
    while (mask) {
      unsigned bit = unsigned(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, needle + 1, m - 2) == 0) return i + bit;
      if (++misses > miss_limit) {
        const void* hit = ::memmem(s + i + bit + 1, n - i - bit - 1, needle, m);
        return hit ? size_t(static_cast<const char*>(hit) - s) : npos;
      }
      mask &= mask - 1;
    }
  }
  if (i + m > n) return npos;
  const void* hit = ::memmem(s + i, n - i, needle, m);
  return hit ? size_t(static_cast<const char*>(hit) - s) : npos;
}

size_t find_sse2(const char* s, size_t n, const char* needle, size_t m, size_t from) {
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  return find_filtered<16>(s, n, needle, m, from, [&](const char* a, const char* b) {
    __m128i x = _mm_cmpeq_epi8(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    __m128i y = _mm_cmpeq_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return unsigned(_mm_movemask_epi8(_mm_and_si128(x, y)));
  });
}

__attribute__((target("avx2"))) size_t find_avx2(const char* s, size_t n, const char* needle,
                                                 size_t m, size_t from) {
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  return find_filtered<32>(
      s, n, needle, m, from, [&](const char* a, const char* b) __attribute__((target("avx2"))) {
        __m256i x =
            _mm256_cmpeq_epi8(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
        __m256i y =
            _mm256_cmpeq_epi8(last, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
        return unsigned(_mm256_movemask_epi8(_mm256_and_si256(x, y)));
      });
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// "***" at every character boundary: before each byte that does not continue a UTF-8
// sequence, and at the end.
void mask_boundaries(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() * 4 + kSecretMask.size());
  out += kSecretMask;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    bool boundary =
        i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80;
    if (boundary) out += kSecretMask;
  }
}

}  // namespace

size_t find_secret(std::string_view haystack, std::string_view needle, size_t from) {
  const size_t n = haystack.size(), m = needle.size();
  if (m == 0 || from > n || n - from < m) return npos;
  if (m == 1) {
    const void* hit = std::memchr(haystack.data() + from, needle[0], n - from);
    return hit ? size_t(static_cast<const char*>(hit) - haystack.data()) : npos;
  }
  return kHasAvx2 ? find_avx2(haystack.data(), n, needle.data(), m, from)
                  : find_sse2(haystack.data(), n, needle.data(), m, from);
}

namespace {

std::vector<std::string> values_of(const std::unordered_map<std::string, std::string>& secrets) {
  std::vector<std::string> values;
  values.reserve(secrets.size());
  for (const auto& [name, value] : secrets) values.push_back(value);
  return values;
}

bool occurs_at(const std::vector<std::string>& values, const char* s, size_t n, size_t p) {
  for (const std::string& v : values) {
    if (v.size() <= n - p && s[p] == v[0] && std::memcmp(s + p, v.data(), v.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Positions whose first `Places` bytes fit the first bytes of some value, 32 at a time:
// each byte picks, by its low and its high half, the set of value groups it may hold at
// its place; a position is a candidate when all its bytes agree on some group.
template <size_t Places>
__attribute__((target("avx2"))) bool any_candidate_avx2(const uint8_t (&tables)[Places][2][32],
                                                        const std::vector<std::string>& values,
                                                        const char* s, size_t n) {
  __m256i low[Places], high[Places];
  for (size_t k = 0; k < Places; ++k) {
    low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables[k][0]));
    high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(tables[k][1]));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 31 + Places <= n; i += 32) {
    __m256i all = _mm256_set1_epi8(char(0xFF));
    for (size_t k = 0; k < Places; ++k) {
      __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k));
      __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(bytes, nibble));
      __m256i hi =
          _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      all = _mm256_and_si256(all, _mm256_and_si256(lo, hi));
    }
    unsigned candidates = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(all, zero)));
    while (candidates) {
      if (occurs_at(values, s, n, i + unsigned(__builtin_ctz(candidates)))) return true;
      candidates &= candidates - 1;
    }
  }
  for (; i < n; ++i) {
    if (occurs_at(values, s, n, i)) return true;
  }
  return false;
}

}  // namespace

SecretMasker::SecretMasker(const std::unordered_map<std::string, std::string>& secrets)
    : SecretMasker(values_of(secrets)) {}

SecretMasker::SecretMasker(std::vector<std::string> values) : values_(std::move(values)) {
  prefilter_ = kHasAvx2 && !values_.empty();
  for (size_t k = 0; k < values_.size() && prefilter_; ++k) {
    const std::string& v = values_[k];
    if (v.empty()) {
      prefilter_ = false;
      break;
    }
    const uint8_t group = uint8_t(1u << (k % 8));
    for (size_t place = 0; place < kPrefilterBytes; ++place) {
      uint8_t(&low)[32] = tables_[place][0];
      uint8_t(&high)[32] = tables_[place][1];
      if (place < v.size()) {
        auto c = static_cast<unsigned char>(v[place]);
        low[c & 0x0F] |= group, low[16 + (c & 0x0F)] |= group;
        high[c >> 4] |= group, high[16 + (c >> 4)] |= group;
      } else {
        // A value shorter than the prefilter takes any byte where it has none.
        for (int h = 0; h < 32; ++h) low[h] |= group, high[h] |= group;
      }
    }
  }
}

bool SecretMasker::any_occurs(std::string_view text) const {
  return any_candidate_avx2(tables_, values_, text.data(), text.size());
}

std::string SecretMasker::mask(std::string_view text) const {
  if (prefilter_ && !any_occurs(text)) return std::string(text);
  // Two buffers taken in turn: each value reads the text the previous one left and writes
  // the other buffer, and only a value that occurs writes at all.
  std::string buffers[2];
  int written = -1;
  std::string_view current = text;
  for (const std::string& value : values_) {
    std::string& out = buffers[written == 0 ? 1 : 0];
    if (value.empty()) {
      mask_boundaries(current, out);
    } else {
      size_t at = find_secret(current, value);
      if (at == npos) continue;
      out.clear();
      out.reserve(current.size() + 16);
      size_t from = 0;
      while (at != npos) {
        out.append(current.substr(from, at - from));
        out += kSecretMask;
        from = at + value.size();
        at = find_secret(current, value, from);
      }
      out.append(current.substr(from));
    }
    written = &out == &buffers[0] ? 0 : 1;
    current = out;
  }
  if (written < 0) return std::string(text);
  return std::move(buffers[written]);
}

std::string mask_secret_values(std::string_view text,
                               const std::unordered_map<std::string, std::string>& secrets) {
  return SecretMasker(secrets).mask(text);
}

}  // namespace qz
