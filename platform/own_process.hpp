// The running process itself: the file it runs from and the arguments it was given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qz::platform {

// The full path of the executable this process runs from. Throws IoError.
std::filesystem::path executable_path();

// The process's command line, the program's own name first, as the system received it.
// Throws IoError.
std::vector<std::string> own_arguments();

}  // namespace qz::platform
