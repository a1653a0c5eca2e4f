/*
 * Builds and prints errors whose causes are a flat list of strings. Adding context puts the old
 * message in front of the old causes: wrapping message b with cause c in a gives message a with
 * causes b, c. The report spreads that list over lines, while the joined form uses a separator.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace qz {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> all;
  all.reserve(causes_.size() + 1);
  all.push_back(message_);
  all.insert(all.end(), causes_.begin(), causes_.end());
  return all;
}

Error Error::context(std::string outer) const { return Error(std::move(outer), chain()); }

Error to_error(const std::exception& e) {
  // The cast looks at the dynamic type, so an Error passed as std::exception keeps its causes;
  // what() would carry over only the message.
  if (auto* error = dynamic_cast<const Error*>(&e)) return *error;
  return Error(e.what());
}

Error with_context(std::string outer, const std::exception& inner) {
  return to_error(inner).context(std::move(outer));
}

namespace {

// Appends `text` with `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (size_t i = 0; i < causes.size(); ++i) {
      out.push_back('\n');
      if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes[i], "    ");
      } else {
        // The index starts at 0 and fills five columns; with the colon and space that makes seven,
        // the width of the indent below, so continuation lines align with the text.
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out.push_back('\n');
  return out;
}

std::string join_chain(const Error& error, std::string_view separator) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) {
    out += separator;
    out += cause;
  }
  return out;
}

}  // namespace qz
