// Reading one attribute from the text of an XML start or empty-element tag.
#pragma once

#include <string>
#include <string_view>

namespace qz {

// The value of the first attribute of `tag` (such as `<testcase name="a" x='b'/>`) whose
// full name, prefix included, is `name`, normalised as XML 1.0 does for attribute values:
// the five predefined entities and character references are resolved, and each tab, line
// feed, carriage return or carriage return + line feed pair becomes one space. Empty text
// when the attribute is missing, when the attribute list is malformed before it is
// reached, or when its value holds a reference that does not resolve.
std::string xml_attribute(std::string_view tag, std::string_view name);

}  // namespace qz
