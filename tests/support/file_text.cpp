/*
 * Copies the file's bytes through a stream buffer in binary mode, so line endings stay unchanged.
 */
#include "tests/support/file_text.hpp"

#include <fstream>
#include <sstream>

namespace qz::test {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qz::test
