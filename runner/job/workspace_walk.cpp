#include "runner/job/workspace_walk.hpp"

#include "common/utf8.hpp"
#include "platform/dir_walk.hpp"
#include "runner/job/pattern_set.hpp"

namespace qz {

namespace {

// Components joined by "/". A "\" inside a name is kept: on this system it is part of
// the name, not a separator, and turning it into "/" would name another file.
std::string relative_text(const std::filesystem::path& relative) {
  std::string out;
  for (const auto& component : relative) {
    if (!out.empty()) out.push_back('/');
    out += to_valid_utf8(component.native());
  }
  return out;
}

}  // namespace

void walk_workspace(const std::filesystem::path& workspace,
                    const std::function<void(const WorkspaceFile&)>& visit) {
  platform::walk_files(workspace, [&](const platform::WalkedFile& file) {
    visit(WorkspaceFile{file.path, relative_text(file.relative), file.size, file.id});
  });
}

void walk_matching_files(const std::filesystem::path& workspace, const PatternSet& patterns,
                         const std::function<void(const WorkspaceFile&)>& visit) {
  walk_workspace(workspace, [&](const WorkspaceFile& file) {
    if (patterns.matches(file.rel_path)) visit(file);
  });
}

}  // namespace qz
