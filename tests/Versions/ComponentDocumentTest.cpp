// The component document's parser.
#include "Version/ComponentDocument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Version::Component;

struct Read {
  bool parsed;
  std::vector<Component> components;
};

// Keeps the components even when parsing fails, so a test can look at both. The text is passed by
// pointer and size, which lets a null byte inside it reach the parser.
Read Parse(const std::string& text, const char* location = "/Games/Here") {
  Read read{false, {}};
  read.parsed = Version::ParseVersionXml(read.components, location, Tarnwick::string(text.data(), text.size()));
  return read;
}

std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

// Components are found at any depth, here one directly in the root and one inside <other>. Loose
// text and unknown elements such as <extra> are skipped, and the fields may come in any order.
TEST(ComponentDocument, ComponentsInDocumentOrder) {
  const Read read = Parse(
      "<root>ignored text<component><product>EF</product><name>Game</name><version>1.2.3</version></component>"
      "<other><component><name>enUS</name><product>EF</product><version>7</version><extra>x</extra></component>"
      "</other></root>");
  ASSERT_TRUE(read.parsed);
  ASSERT_EQ(read.components.size(), 2u);
  EXPECT_EQ(S(read.components[0].product.AsString()), "EF");
  EXPECT_EQ(S(read.components[0].name.AsString()), "Game");
  EXPECT_EQ(S(read.components[0].version), "1.2.3");
  EXPECT_EQ(S(read.components[0].location), "/Games/Here");
  EXPECT_EQ(S(read.components[1].name.AsString()), "enUS");
  EXPECT_EQ(S(read.components[1].version), "7");
}

// Product and name are codes of at most four characters, so "Emberfall" becomes "Embe", while the
// version keeps its full text. The product VR2 is reported as J2. White space is trimmed at both
// ends of a field but kept inside it, as in "1.2\n3.4".
TEST(ComponentDocument, FieldsTheirCodesAndTheirText) {
  struct Case {
    const char* name;
    const char* document;
    const char* product;
    const char* component;
    const char* version;
  } cases[] = {
      {"no version", "<component><product>EF</product><name>Game</name></component>", "EF", "Game", ""},
      {"nothing", "<component/>", "", "", ""},
      {"the other game's code", "<component><product>VR2</product><name>Mac</name></component>", "J2", "Mac", ""},
      {"codes cut to four", "<component><product>Emberfall</product><name>Gameplay</name></component>", "Embe",
       "Game", ""},
      {"layout around the texts",
       "<component>\n  <product>\n    EF\n  </product>\n  <name> Game </name>\n  <version>\n    1.2.3\n  </version>\n"
       "</component>",
       "EF", "Game", "1.2.3"},
      {"a version over two lines", "<component><version>1.2\n3.4</version></component>", "", "", "1.2\n3.4"},
      {"references", "<component><version>1 &amp; 2 &#x41;</version></component>", "", "", "1 & 2 A"},
      {"the later element wins",
       "<component><version>1</version><version>2</version></component>", "", "", "2"},
      {"text of an element inside a field is not the field's",
       "<component><product>E<b>junk</b>F</product></component>", "EF", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = Parse(c.document);
    ASSERT_TRUE(read.parsed);
    // An element without any fields still counts as one component, with empty codes and texts.
    ASSERT_EQ(read.components.size(), 1u);
    EXPECT_EQ(S(read.components[0].product.AsString()), c.product);
    EXPECT_EQ(S(read.components[0].name.AsString()), c.component);
    EXPECT_EQ(S(read.components[0].version), c.version);
  }
}

TEST(ComponentDocument, AppendsAndKeepsWhatCameBeforeAnError) {
  // The parser appends to the list it is given, so this entry must still be first afterwards.
  std::vector<Component> out{Component(Version::FourCC("Old"), Version::FourCC("One"), "", "")};
  // The second component is never closed and so is not added. The first one was complete and
  // stays, which makes two entries with the old one.
  const std::string broken = "<r><component><product>EF</product></component><component><product>B";
  EXPECT_FALSE(Version::ParseVersionXml(out, "here", Tarnwick::string(broken.data(), broken.size())));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(S(out[0].product.AsString()), "Old");
  EXPECT_EQ(S(out[1].product.AsString()), "EF");
}

// The last text needs its explicit length of 8 (3 + 1 + 4 bytes), as the string would otherwise
// end at the null byte and test a plain unclosed "<a>".
TEST(ComponentDocument, TextsThatAreNoDocument) {
  for (const std::string& text :
       {std::string(), std::string("plain text"), std::string("<a><b></a>"), std::string("<a>\0</a>", 8)}) {
    EXPECT_FALSE(Parse(text).parsed);
  }
}

}  // namespace
