/*
 * Checks the property list reader and writer on text held in memory. Parse fills a tree of Value
 * nodes, Find and FindString look up dictionary members, and Write turns a tree back into text
 * that Parse must accept. Malformed input has to be refused without touching the caller's value.
 * The nesting limit is tested on both sides of kMaxDepth.
 */
#include "propertylist/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

namespace PropertyList = Platform::PropertyList;
using Type = PropertyList::Value::Type;

namespace {

bool ParseText(const std::string& text, PropertyList::Value& root) {
  return PropertyList::Parse(text.data(), text.size(), root);
}

// Gives a body the XML header and the plist element, so that a refused case fails because of its
// body and not its frame.
std::string Wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(PropertyList, ReadsAnInformationDictionary) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleExecutable</key><string>Emberfall Setup</string>\n"
      "  <key>CFBundleVersion</key><string>7.0 &amp; more</string>\n"
      "  <key>Count</key><integer>-42</integer>\n"
      "  <key>Mask</key><integer>0x1F</integer>\n"
      "  <key>Scale</key><real>1.5</real>\n"
      "  <key>Enabled</key><true/>\n"
      "  <key>Hidden</key><false/>\n"
      "  <key>Empty</key><string/>\n"
      "  <key>Types</key><array><string>a</string><dict><key>k</key><integer>1</integer></dict></array>\n"
      "</dict>\n</plist>\n";
  PropertyList::Value root;
  ASSERT_TRUE(ParseText(text, root));
  ASSERT_EQ(root.type, Type::Dictionary);
  // Only the top level counts: the dictionary inside Types adds nothing to the nine.
  ASSERT_EQ(root.members.size(), 9u);
  EXPECT_EQ(root.members[0].key, "CFBundleExecutable");  // document order
  EXPECT_STREQ(root.FindString("CFBundleExecutable"), "Emberfall Setup");
  EXPECT_STREQ(root.FindString("CFBundleVersion"), "7.0 & more");
  EXPECT_EQ(root.Find("Count")->integer, -42);
  // Hexadecimal is accepted: 0x1F is 16 + 15 = 31.
  EXPECT_EQ(root.Find("Mask")->integer, 31);
  // A real keeps its written text and is not turned into a number here.
  EXPECT_EQ(root.Find("Scale")->text, "1.5");
  EXPECT_TRUE(root.Find("Enabled")->boolean);
  EXPECT_FALSE(root.Find("Hidden")->boolean);
  // An empty element gives an empty string, which differs from the null returned for a value of
  // another type.
  EXPECT_STREQ(root.FindString("Empty"), "");
  EXPECT_EQ(root.FindString("Count"), nullptr);  // not a string
  const PropertyList::Value* types = root.Find("Types");
  ASSERT_EQ(types->items.size(), 2u);
  EXPECT_EQ(types->items[1].Find("k")->integer, 1);
}

TEST(PropertyList, WriteReadsBack) {
  PropertyList::Value root = PropertyList::Value::Dictionary();
  root.Set("/Applications/X.app", PropertyList::Value::String("--one\n--two <&> \"three\""));
  root.Set("second", PropertyList::Value::String(""));
  // Setting an existing key replaces its value without moving it, so this key is still member 0
  // after the round trip.
  root.Set("/Applications/X.app", PropertyList::Value::String("replaced"));  // keeps its place
  PropertyList::Value number;
  number.type = Type::Integer;
  // The lowest value has no positive counterpart in 64 bits, so code that read the digits first
  // and negated afterwards would overflow.
  number.integer = INT64_MIN;
  root.Set("n", number);
  EXPECT_TRUE(root.Remove("second"));
  // The second removal finds nothing and says so. Of the three keys two are left to write.
  EXPECT_FALSE(root.Remove("second"));

  PropertyList::Value read;
  ASSERT_TRUE(ParseText(PropertyList::Write(root), read));
  ASSERT_EQ(read.members.size(), 2u);
  EXPECT_EQ(read.members[0].key, "/Applications/X.app");
  EXPECT_STREQ(read.FindString("/Applications/X.app"), "replaced");
  EXPECT_EQ(read.Find("n")->integer, INT64_MIN);

  root.Set("/Applications/X.app", PropertyList::Value::String("--one\n--two <&> \"three\""));
  // read still holds the earlier result, so the parse must replace it and not add to it. The text
  // brings a line break and the characters XML has to escape.
  ASSERT_TRUE(ParseText(PropertyList::Write(root), read));
  EXPECT_STREQ(read.FindString("/Applications/X.app"), "--one\n--two <&> \"three\"");
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  const std::string deep = std::string(200, ' ');
  std::string nested;
  // The loop runs from 0 to kMaxDepth inclusive, which makes one array more than the limit allows.
  for (int i = 0; i <= PropertyList::kMaxDepth; ++i) nested += "<array>";
  for (int i = 0; i <= PropertyList::kMaxDepth; ++i) nested += "</array>";
  // Each text breaks one rule. In the overflow case 9223372036854775808 is 2^63, one more than the
  // largest signed 64-bit integer.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not XML", "plist"},
      {"unclosed", Wrap("<dict><key>a</key><string>b</string>")},
      {"text between elements", Wrap("<dict>stray<key>a</key><string>b</string></dict>")},
      {"key outside a dictionary", Wrap("<array><key>a</key></array>")},
      {"key without value", Wrap("<dict><key>a</key></dict>")},
      {"value without key", Wrap("<dict><string>b</string></dict>")},
      {"two keys in a row", Wrap("<dict><key>a</key><key>b</key><string>c</string></dict>")},
      {"two top-level values", Wrap("<string>a</string><string>b</string>")},
      {"no value", Wrap("")},
      {"unknown element", Wrap("<dict><key>a</key><blob/></dict>")},
      {"element inside a string", Wrap("<string>a<b/></string>")},
      {"text inside true", Wrap("<true>yes</true>")},
      {"bad integer", Wrap("<integer>12a</integer>")},
      {"empty integer", Wrap("<integer> </integer>")},
      {"integer overflow", Wrap("<integer>9223372036854775808</integer>")},
      {"plist inside plist", Wrap("<plist><string>a</string></plist>")},
      {"too deep", Wrap(nested)},
  };
  for (const auto& c : cases) {
    // The value is filled beforehand so that a failed parse that had already written part of its
    // result would be noticed.
    PropertyList::Value root = PropertyList::Value::String("untouched");
    EXPECT_FALSE(ParseText(c.text, root)) << c.what;
    EXPECT_EQ(root.text, "untouched") << c.what;
  }
  PropertyList::Value root;
  std::string atLimit;
  for (int i = 0; i < PropertyList::kMaxDepth; ++i) atLimit += "<array>";
  for (int i = 0; i < PropertyList::kMaxDepth; ++i) atLimit += "</array>";
  // Exactly kMaxDepth arrays are accepted, so the plist element around them does not count towards
  // the depth.
  EXPECT_TRUE(ParseText(Wrap(atLimit), root));
  // The plist element and the XML header may both be left out.
  EXPECT_TRUE(ParseText("<string>bare root</string>", root));
  EXPECT_EQ(root.text, "bare root");
}

TEST(PropertyList, ReadFileRefusesMissingFiles) {
  PropertyList::Value root;
  EXPECT_FALSE(PropertyList::ReadFile("/nonexistent/Info.plist", root));
  // A null path is refused like a missing file.
  EXPECT_FALSE(PropertyList::ReadFile(nullptr, root));
}

}  // namespace
