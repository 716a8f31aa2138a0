// Four-part versions, four-character codes and component keys.
#include "Version/Component.h"
#include "Version/FourCC.h"
#include "Version/Quad.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Version::Component;
using Version::FourCC;
using Version::Quad;

// Checks three small value types of the version library as plain values, with no bundles or files
// involved. Quads go from text to four numbers and back through this helper, so a failed check
// shows readable versions. Four-character codes are tested by the integer they pack into, by their
// text and by their order. Component keys come last, since they are built from two such codes and
// take their order from them. The tests share no state and can run in any order.
std::string Text(const Quad& quad) { return std::string(quad.String().c_str()); }

TEST(VersionQuad, ParsesExactlyFourNonNegativeNumbers) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4beta", "1.2.3.4"},        // text after the fourth number is ignored
      {"1. 2.3.4", "1.2.3.4"},           // a blank before a number is skipped
      {" 7.0.1.5000", "7.0.1.5000"},
      {"+1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"2147483647.0.0.1", "2147483647.0.0.1"},
      {"1.2.3", "-1.-1.-1.-1"},
      {"1.2.3.-4", "-1.-1.-1.-1"},       // converted, but negative
      {"1 .2.3.4", "-1.-1.-1.-1"},       // the point must follow the number
      {"1..2.3", "-1.-1.-1.-1"},
      {"a.b.c.d", "-1.-1.-1.-1"},
      {"", "-1.-1.-1.-1"},
      {"2147483648.0.0.1", "-1.-1.-1.-1"},  // beyond 32 bits: refused, never wrapped
      {"1.2.3.99999999999999999999", "-1.-1.-1.-1"},
  };
  // Comparing the text forms shows the parsed numbers on failure, and the quotes make an empty or
  // blank-led input visible.
  for (const Case& c : cases) EXPECT_EQ(Text(Quad::Parse(c.text)), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(Quad::Parse(static_cast<const char*>(nullptr)), Quad::k_invalid);
}

// Scanning does less than parsing: it returns how many numbers it converted and leaves the
// remaining parts alone. "5.6" gives 2 and turns 9,9,9,9 into 5,6,9,9, so a caller that wants all
// or nothing has to check for 4.
TEST(VersionQuad, ScanStoresEachNumberAsItIsConverted) {
  int32_t parts[4] = {9, 9, 9, 9};
  EXPECT_EQ(Version::ScanVersionNumbers("5.6", parts), 2);
  EXPECT_EQ(Quad(parts), Quad(5, 6, 9, 9));
  // Negative numbers are stored here, whereas Parse refuses them. The scan stops at the x, so only
  // the first part changes.
  EXPECT_EQ(Version::ScanVersionNumbers("-3.x", parts), 1);
  EXPECT_EQ(parts[0], -3);
  // The lowest 32-bit number still fits and must arrive exactly.
  EXPECT_EQ(Version::ScanVersionNumbers("-2147483648.1.2.3", parts), 4);
  EXPECT_EQ(parts[0], INT32_MIN);
  EXPECT_EQ(Version::ScanVersionNumbers("", parts), 0);
  EXPECT_EQ(Version::ScanVersionNumbers(nullptr, parts), 0);
}

TEST(VersionQuad, InvalidValueAndDefault) {
  EXPECT_EQ(Text(Quad::k_invalid), "-1.-1.-1.-1");
  EXPECT_FALSE(Quad::k_invalid.IsOK());
  EXPECT_EQ(Quad(), Quad::k_invalid);
  EXPECT_TRUE(Quad(0, 0, 0, 0).IsOK());
  // One negative part is enough to make a version invalid, wherever it stands, while four zeros
  // are a valid version.
  EXPECT_FALSE(Quad(1, 2, -3, 4).IsOK());
  // The text form prints any numbers it holds, valid or not.
  EXPECT_EQ(Text(Quad(-5, 0, 12, 7)), "-5.0.12.7");
}

TEST(VersionQuad, ComparesPartByPartAsSignedNumbers) {
  struct Case {
    Quad a, b;
    int expected;
  } cases[] = {
      {{1, 2, 3, 4}, {1, 10, 0, 0}, -1},  // numeric, not textual
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
      {{1, 2, 3, 5}, {1, 2, 3, 4}, 1},
      {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quad::Compare(c.a, c.b), c.expected) << Text(c.a) << " vs " << Text(c.b);
    EXPECT_EQ(c.a < c.b, c.expected < 0);
    EXPECT_EQ(c.a > c.b, c.expected > 0);
    EXPECT_EQ(c.a <= c.b, c.expected <= 0);
    EXPECT_EQ(c.a >= c.b, c.expected >= 0);
    EXPECT_EQ(c.a == c.b, c.expected == 0);
    EXPECT_EQ(c.a != c.b, c.expected != 0);
  }
}

TEST(VersionQuad, PartsClearAndArrays) {
  Quad quad(1, 2, 3, 4);
  quad[2] = 30;
  EXPECT_EQ(quad[2], 30);
  int32_t parts[4] = {};
  // ToArray returns the pointer it was given, so a null array gives null back and nothing is
  // written.
  EXPECT_EQ(quad.ToArray(parts), parts);
  EXPECT_EQ(Quad(parts), quad);
  EXPECT_EQ(quad.ToArray(nullptr), nullptr);
  EXPECT_EQ(quad.Clear(7), 4);
  EXPECT_EQ(quad, Quad(7, 7, 7, 7));
}

// The first character sits in the highest byte and short texts are filled up with zero bytes
// below: 'E' is 0x45 and 'F' is 0x46, so "EF" packs into 0x45460000.
TEST(VersionFourCC, CodesFromTextsAndTheirForms) {
  struct Case {
    const char* text;
    uint32_t asInt;
    const char* asString;
  } cases[] = {
      {"EF", 0x45460000, "EF"},
      {"A", 0x41000000, "A"},
      {"Agnt", 0x41676E74, "Agnt"},
      {"VKSBextra", 0x564B5342, "VKSB"},  // the first four characters
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    const FourCC code(c.text);
    EXPECT_EQ(code.AsInt(), c.asInt) << c.text;
    EXPECT_EQ(std::string(code.AsString().c_str()), c.asString) << c.text;
    EXPECT_EQ(FourCC(Tarnwick::string(c.text)), code);
  }
  // A NUL position is skipped, not an end.
  const FourCC gap('c', '\0', 'n', 'd');
  EXPECT_EQ(std::string(gap.AsString().c_str()), "cnd");
  EXPECT_EQ(FourCC('c', 'd', 'n', '\0'), FourCC("cdn"));
}

// This is not plain text equality, and the two sides are not interchangeable: the code EF matches
// the text "EFT", but the code EFT does not match "EF".
TEST(VersionFourCC, ComparesWithTexts) {
  struct Case {
    const char* code;
    const char* text;
    bool equal;
  } cases[] = {
      {"EF", "EF", true},   {"EF", "EFT", true},  {"EF", "E", false},   {"EF", "EFTTT", false},
      {"EFT", "EF", false}, {"EFT", "EFT", true}, {"Mac", "Mac", true}, {"Mac", "Mad", false},
      {"", "", true},       {"", "anything", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FourCC(c.code) == c.text, c.equal) << c.code << " == " << c.text;
  EXPECT_FALSE(FourCC("EF") == static_cast<const char*>(nullptr));
}

TEST(VersionFourCC, OrdersAsUnsignedNumbers) {
  EXPECT_LT(FourCC("A"), FourCC("B"));
  // The zero filling makes a prefix sort first: 0x41420000 is below 0x41424300.
  EXPECT_LT(FourCC("AB"), FourCC("ABC"));
  // A character above 127 sorts after every ASCII one.
  EXPECT_LT(FourCC("Z"), FourCC("\xE9"));
}

TEST(VersionComponent, OnlyTheTwoCodesMakeTheKey) {
  const Component a(FourCC("VKSB"), FourCC("Mac"), "/one", "1");
  const Component b(FourCC("VKSB"), FourCC("Mac"), "/two", "2");
  const Component c(FourCC("VKSB"), FourCC("Win"), "/one", "1");
  const Component d(FourCC("Agnt"), FourCC("Win"), "", "");
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a.SameKey(b));
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(d < a);  // the product decides first
  std::map<Component, int> map;
  map[a] = 1;
  // Neither a nor b is less than the other, so the map takes them for one key: this replaces the 1
  // stored for a, and only c adds a second entry.
  map[b] = 2;
  map[c] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[a], 2);
}

}  // namespace
