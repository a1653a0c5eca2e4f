/*
 * Returns the bytes between two externally defined symbols as a view, copying nothing.
 */
#include "runner/web_roots.hpp"

extern "C" const char qz_web_roots_begin[];
extern "C" const char qz_web_roots_end[];

namespace qz {

std::string_view web_roots_pem() {
  return std::string_view(qz_web_roots_begin, size_t(qz_web_roots_end - qz_web_roots_begin));
}

}  // namespace qz
