// The web root certificates compiled into the runner, as PEM text.
#pragma once

#include <string_view>

namespace qz {

std::string_view web_roots_pem();

}  // namespace qz
