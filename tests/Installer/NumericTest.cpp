// Numeric conversions: the readers' atoi rules, the hexadecimal reader's
// digit rule, the buffer forms' all-or-nothing copy and the grouping of
// Commify.
#include "Numeric/Numeric.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

TEST(Numeric, DecimalTextReadsLikeAtoiInEveryStringForm) {
  struct Case {
    const char* text;
    int expected;
  };
  // Leading blanks and one sign are accepted, and reading stops at the first character that isn't
  // a digit: " 42abc" gives 42. In "--3" the second sign already stops it, so the result is 0.
  const Case cases[] = {
      {" 42abc", 42}, {"abc", 0}, {"-7", -7}, {"+15", 15}, {"", 0}, {"\t\n 9", 9}, {"12 34", 12}, {"--3", 0},
      // Out of range saturates instead of wrapping.
      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Numeric::StringToInt(c.text), c.expected) << c.text;
    EXPECT_EQ(Numeric::StringToInt(std::string(c.text)), c.expected) << c.text;
    EXPECT_EQ(Numeric::StringToInt(Tarnwick::string(c.text)), c.expected) << c.text;
  }
  // Null reads as 0, the same as empty text.
  EXPECT_EQ(Numeric::StringToInt(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(Numeric::StringToInt64("9000000000"), 9'000'000'000LL);
  EXPECT_EQ(Numeric::StringToInt64(std::string("-9000000000x")), -9'000'000'000LL);
  EXPECT_EQ(Numeric::StringToInt64("99999999999999999999"), INT64_MAX);
}

TEST(Numeric, HexTextCountsEveryOtherCharacterAsZero) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // There is no rule for a prefix: in "0x1F" the "x" is just another zero digit, leaving 31. "1g"
  // is 1 * 16 + 0 = 16. Sixteen "f" digits fill all 64 bits, which reads as -1 in a signed number.
  const Case cases[] = {{"ff", 255}, {"FF", 255}, {"0x1F", 31}, {"", 0}, {"1g", 16}, {"ffffffffffffffff", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Numeric::HexStringToInt64(c.text), c.expected) << c.text;
    EXPECT_EQ(Numeric::HexStringToInt64(std::string(c.text)), c.expected) << c.text;
    EXPECT_EQ(Numeric::HexStringToInt64(Tarnwick::string(c.text)), c.expected) << c.text;
  }
  // Beyond sixteen digits the last sixteen count.
  EXPECT_EQ(Numeric::HexStringToInt64("10000000000000001"), 1);
}

TEST(Numeric, BufferFormsCopyTheWholeTextOrNothing) {
  // Six bytes hold five digits and the terminator, so 12345 just fits and 123456 doesn't.
  char buffer[6];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Numeric::IntToString(12345, buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "12345");
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Numeric::IntToString(123456, buffer, sizeof buffer), nullptr);
  // The buffer has no terminator here, so it is compared by its length.
  EXPECT_EQ(std::string(buffer, sizeof buffer), "######") << "a text that does not fit leaves the buffer untouched";

  // The smallest value has no positive counterpart in 64 bits, so it can't simply be negated and
  // printed.
  EXPECT_EQ(Numeric::IntToString(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Numeric::IntToHexString(255), "ff");
  EXPECT_EQ(Numeric::IntToHexString(-1), "ffffffffffffffff");
  char hex[3];
  EXPECT_EQ(Numeric::IntToHexString(0xABC, hex, sizeof hex), nullptr);
  EXPECT_STREQ(Numeric::IntToHexString(0xAB, hex, sizeof hex), "ab");
}

TEST(Numeric, FloatsAlwaysHaveTwoDecimals) {
  // The second argument doesn't change the decimals: 5 and 0 both give two.
  EXPECT_EQ(Numeric::FloatToString(3.14159, 5), "3.14");
  EXPECT_EQ(Numeric::FloatToString(2, 0), "2.00");
  char buffer[5];
  EXPECT_STREQ(Numeric::FloatToString(1.5, 1, buffer, sizeof buffer), "1.50");
  // "12.50" needs six bytes with its terminator, one more than the buffer has.
  EXPECT_EQ(Numeric::FloatToString(12.5, 1, buffer, sizeof buffer), nullptr);
  // In full this would be 301 digits and ".00", 304 characters.
  EXPECT_EQ(Numeric::FloatToString(1e300, 2).size(), 99u) << "cut to 99 characters";
}

TEST(Numeric, CommifyGroupsByThreeFromTheRightNeverAfterTheSign) {
  struct Case {
    int64_t value;
    const char* expected;
  };
  // -123456 has six digits, so counting by threes ends right at the sign, where a careless
  // grouping would write "-,123,456".
  const Case cases[] = {{1234567, "1,234,567"}, {-123456, "-123,456"}, {1000, "1,000"}, {999, "999"},
                        {-999, "-999"},         {0, "0"},               {-1000, "-1,000"},
                        {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) EXPECT_EQ(Numeric::Commify(c.value), c.expected) << c.value;
}

}  // namespace
