// Feeds arbitrary relative paths to safe_join. It may refuse a path only with "Unsafe
// path"; a path it accepts stays inside the base folder after normalisation, keeps its
// text unchanged after the base, and holds no piece that could climb out or name a drive.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runner/job/safe_join.hpp"

namespace {

const std::filesystem::path kBase = "/home/runner/work";

bool climbs_out(std::string_view piece) {
  return piece.empty() || piece == "." || piece == ".." ||
         piece.find_first_of(":\\") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view relative(reinterpret_cast<const char*>(data), size);
  std::filesystem::path joined;
  try {
    joined = qz::safe_join(kBase, relative);
  } catch (const qz::Error& e) {
    if (e.message() != "Unsafe path" || !e.causes().empty()) std::abort();
    return 0;
  }
  if (size == 0 || size > qz::kMaxRelativePathBytes) std::abort();
  if (joined.native() != kBase.native() + "/" + std::string(relative)) std::abort();
  for (size_t from = 0;;) {
    size_t slash = relative.find('/', from);
    if (climbs_out(relative.substr(from, slash == std::string_view::npos ? slash : slash - from)))
      std::abort();
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // Normalised, the joined path is the base or below it, never beside or above it.
  auto inside = joined.lexically_normal().lexically_relative(kBase);
  if (inside.empty() || *inside.begin() == "..") std::abort();
  return 0;
}
