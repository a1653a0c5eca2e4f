// A name for the calling thread, as debuggers and the system's process listings show it
// (at most 15 characters here; longer names are cut).
#pragma once

#include <string>

namespace qz::platform {

void name_this_thread(const std::string& name);

}  // namespace qz::platform
