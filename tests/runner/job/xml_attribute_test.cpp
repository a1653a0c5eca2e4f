#include "runner/job/xml_attribute.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(XmlAttribute, ValuesAndNormalisation) {
  struct Case {
    const char* tag;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {R"(<testcase classname="a" name="b">)", "name", "b"},
      {R"(<testcase classname="a" name="b"/>)", "classname", "a"},
      {"<t name='single' >", "name", "single"},
      {"<t name = \"spaced\"/>", "name", "spaced"},
      {R"(<t name="">)", "name", ""},
      {R"(<t a="1">)", "name", ""},
      {R"(<t>)", "name", ""},
      // The first of repeated names counts; the full name (prefix included) is compared.
      {R"(<t name="1" name="2">)", "name", "1"},
      {R"(<t x:name="p" name="q">)", "name", "q"},
      {R"(<t x:name="p">)", "x:name", "p"},
      {R"(<t Name="p">)", "name", ""},
      // Predefined entities and character references resolve.
      {R"(<t name="&lt;&gt;&amp;&apos;&quot;">)", "name", "<>&'\""},
      {R"(<t name="&#65;&#x42;&#x43;">)", "name", "ABC"},
      {R"(<t name="&#xE9;&#233;&#x1F600;">)", "name", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"<t name='say \"hi\"'>", "name", "say \"hi\""},
      // White space: tab and each kind of line break become one space; referenced
      // white space is kept as it is.
      {"<t name=\"a\tb\">", "name", "a b"},
      {"<t name=\"a\r\nb\">", "name", "a b"},
      {"<t name=\"a\rb\nc\">", "name", "a b c"},
      {"<t name=\"a\n\nb\">", "name", "a  b"},
      {R"(<t name="a&#9;b&#10;c&#13;d">)", "name", "a\tb\nc\rd"},
      // References that do not resolve give empty text.
      {R"(<t name="&nbsp;">)", "name", ""},
      {R"(<t name="a & b">)", "name", ""},
      {R"(<t name="&amp">)", "name", ""},
      {R"(<t name="&#xD800;">)", "name", ""},
      {R"(<t name="&#0;">)", "name", ""},
      {R"(<t name="&#x110000;">)", "name", ""},
      {R"(<t name="&#X41;">)", "name", ""},
      {R"(<t name="&#;">)", "name", ""},
      {R"(<t name="&#99999999999999999999;">)", "name", ""},
      // An attribute list malformed before the attribute is reached.
      {R"(<t broken name="b">)", "name", ""},
      {R"(<t a=unquoted name="b">)", "name", ""},
      {R"(<t a="unclosed name="b">)", "name", ""},
      {R"(<t ="x" name="b">)", "name", ""},
      // ... but not when the fault comes after it.
      {R"(<t name="b" broken>)", "name", "b"},
      {R"(<t name="b)", "name", ""},
      {"", "name", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_attribute(c.tag, c.name), c.value) << c.tag << " / " << c.name;
  }
}

}  // namespace
}  // namespace qz
