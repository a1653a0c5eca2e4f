// The runner's one built-in action: a step that asks the server to publish the revision.
#pragma once

#include <string_view>

namespace qz {

// A step whose `uses` is exactly this text is the release action: it runs nothing and
// logs only the notice.
inline constexpr std::string_view kReleaseAction = "qz/release@v1";
inline constexpr std::string_view kReleaseNotice =
    "Release requested. QZ Hub will publish this revision after success.\n";

}  // namespace qz
