// The whole content of a file as a string, for tests that look at what was written
// (empty when the file cannot be read).
#pragma once

#include <filesystem>
#include <string>

namespace qz::test {

std::string file_text(const std::filesystem::path& path);

}  // namespace qz::test
