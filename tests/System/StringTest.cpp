/*
 * Checks the C-style string helpers: bounded copying and appending, memory operations, formatting,
 * comparison, searching, replacing and splitting. Most tests run a table of cases through one
 * function and compare both the returned value and the buffer. Functions that write do so into a
 * buffer pre-filled with a known character, so the byte just after the allowed size reveals an
 * overrun. Null, empty and zero-size input is covered throughout, because many of these helpers
 * give it a defined result.
 */
#include "Tarnwick/String.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace String = Tarnwick::String;

namespace {

// A buffer of known filler so that tests see exactly which bytes were written.
struct Filled {
  // The filler also fills the place where a NUL would go, so a missing terminator shows up as
  // trailing filler in the comparison.
  explicit Filled(char fill = '#') { std::memset(bytes, fill, sizeof bytes); }
  char bytes[80];  // tests use sizes up to 64 and check the byte after
};

// Calls VFormat with a format the compiler cannot check ("%I64" is not C).
int FormatUnchecked(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = String::VFormat(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace

TEST(StringCopy, CopiesAtMostSizeMinusOneAndTerminates) {
  // The return value is the number of characters written, not the source length as with strlcpy:
  // "abcdef" into 6 bytes gives "abcde" and 5. A null source acts as an empty one.
  struct Case {
    const char* source;
    size_t size;
    const char* expected;
    size_t copied;
  } cases[] = {
      {"abcdef", 4, "abc", 3},    {"abcdef", 1, "", 0},  {"abcdef", 6, "abcde", 5},
      {"abcdef", 7, "abcdef", 6}, {"abcdef", 64, "abcdef", 6}, {"", 8, "", 0},
      {nullptr, 8, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.source ? c.source : "(null)") << " size " << c.size);
    Filled out;
    EXPECT_EQ(String::Copy(out.bytes, c.source, c.size), c.copied);
    EXPECT_STREQ(out.bytes, c.expected);
    EXPECT_EQ(out.bytes[c.size], '#') << "wrote past the size";
  }
}

TEST(StringCopy, WritesNothingWithoutRoomAndAllowsOverlap) {
  Filled out;
  // With size 0 there is no room even for the terminator, so the buffer must stay as it was.
  EXPECT_EQ(String::Copy(out.bytes, "abc", 0), 0u);
  EXPECT_EQ(out.bytes[0], '#');
  EXPECT_EQ(String::Copy(nullptr, "abc", 8), 0u);

  char text[] = "..abcdef";
  // Source and destination share the array, with the source two characters ahead. Copying a text
  // onto itself must leave it unchanged as well.
  EXPECT_EQ(String::Copy(text, text + 2, sizeof text), 6u);
  EXPECT_STREQ(text, "abcdef");
  EXPECT_EQ(String::Copy(text, text, sizeof text), 6u);
  EXPECT_STREQ(text, "abcdef");
}

TEST(StringAppend, AppendsWhatFitsAndReturnsTheNewLength) {
  // The size covers the whole buffer including the text already there. With "ab" in 5 bytes, two
  // are used and one is kept for the NUL, so two characters of "cdef" fit and the result is 4.
  struct Case {
    const char* destination;
    const char* source;
    size_t size;
    const char* expected;
    size_t length;
  } cases[] = {
      {"ab", "cdef", 5, "abcd", 4}, {"ab", "cdef", 7, "abcdef", 6}, {"ab", "cdef", 64, "abcdef", 6},
      {"ab", "cdef", 3, "ab", 2},   {"ab", nullptr, 8, "ab", 2},    {"", "xyz", 3, "xy", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination << " + " << (c.source ? c.source : "(null)")
                                    << " size " << c.size);
    Filled out;
    std::strcpy(out.bytes, c.destination);
    EXPECT_EQ(String::Append(out.bytes, c.source, c.size), c.length);
    EXPECT_STREQ(out.bytes, c.expected);
    EXPECT_EQ(out.bytes[c.size], '#') << "wrote past the size";
  }
}

TEST(StringAppend, LeavesADestinationWithoutNulWithinSizeUntouched) {
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  // When no NUL lies within the size there is no end to append to, so the size itself is returned
  // and no byte changes.
  EXPECT_EQ(String::Append(unterminated, "abc", sizeof unterminated), 4u);
  EXPECT_EQ(std::memcmp(unterminated, "wxyz", 4), 0);

  Filled out;
  std::strcpy(out.bytes, "ab");
  EXPECT_EQ(String::Append(out.bytes, "cd", 2), 2u);  // "ab" fills both bytes: no NUL within size
  EXPECT_EQ(out.bytes[2], '\0');
  EXPECT_EQ(String::Append(out.bytes, "cd", 0), 0u);
  EXPECT_EQ(String::Append(nullptr, "cd", 8), 0u);
}

TEST(StringLength, CountsAndTreatsNullAsEmpty) {
  EXPECT_EQ(String::Length("abc"), 3u);
  EXPECT_EQ(String::Length(""), 0u);
  EXPECT_EQ(String::Length(nullptr), 0u);
}

TEST(StringDuplicate, MakesAHeapCopyOrNull) {
  char* copy = String::Duplicate("text");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  // Each copy here is released by the call that matches how it was made: Memory::Free for the
  // plain form, std::free for the one given a file and line, and twkfree for twkstrdup.
  Tarnwick::Memory::Free(copy);
  EXPECT_EQ(String::Duplicate(nullptr), nullptr);

  char* traced = String::Duplicate("", __FILE__, __LINE__);
  // Duplicating an empty text still allocates a copy, so null is left to mean that there was no
  // text.
  ASSERT_NE(traced, nullptr);
  EXPECT_STREQ(traced, "");
  std::free(traced);

  char* plain = twkstrdup("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain, "plain");
  twkfree(plain);
  EXPECT_EQ(twkstrdup(nullptr), nullptr);
}

TEST(StringMemory, FillsPatternsAndMovesOverlappingRanges) {
  // The pattern repeats and is cut at the count: 10 bytes of "abc" are three full rounds and one
  // "a".
  struct Case {
    size_t count;
    const char* pattern;
    const char* expected;
  } cases[] = {
      {10, "abc", "abcabcabca"}, {2, "abc", "ab"}, {3, "abc", "abc"}, {7, "x", "xxxxxxx"},
      {0, "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Filled out;
    void* end = String::MemFill(out.bytes, c.count, c.pattern, std::strlen(c.pattern));
    // The pattern form returns the position after the last byte written, so fills can be chained.
    // It adds no terminator, which is why the text is compared by count.
    EXPECT_EQ(end, out.bytes + c.count);
    EXPECT_EQ(std::string(out.bytes, c.count), c.expected);
    EXPECT_EQ(out.bytes[c.count], '#');
  }
  Filled out;
  // An empty pattern has nothing to repeat, so nothing is written and the start is returned.
  EXPECT_EQ(String::MemFill(out.bytes, 5, "", 0), out.bytes);
  EXPECT_EQ(out.bytes[0], '#');

  // The single-character form returns the start of the buffer, as memset does, and not the end as
  // the pattern form does.
  EXPECT_EQ(String::MemFill(out.bytes, 3, 'z'), out.bytes);
  EXPECT_EQ(std::string(out.bytes, 4), "zzz#");

  char text[] = "abcdefgh";
  // The destination lies two bytes into the source. A plain forward byte loop would read bytes it
  // had just written and produce "abababab", so the copy has to behave like memmove.
  EXPECT_EQ(String::MemCopy(text + 2, text, 6), text + 2);
  EXPECT_STREQ(text, "ababcdef");
  EXPECT_EQ(String::MemCompare("abc", "abd", 2), 0);
  EXPECT_LT(String::MemCompare("abc", "abd", 3), 0);
}

TEST(StringCase, ChangesInPlace) {
  char text[] = "MiXeD 123_z";
  // The functions return the pointer they were given and change the array itself, so the second
  // call works on the lowered text. Digits, spaces and underscores stay.
  EXPECT_STREQ(String::ToLower(text), "mixed 123_z");
  EXPECT_STREQ(String::ToUpper(text), "MIXED 123_Z");
  EXPECT_EQ(String::ToLower(nullptr), nullptr);
  EXPECT_EQ(Tarnwick::StrToInt64("-9223372036854775807"), -INT64_MAX);
  // Parsing stops at the first character that is not part of the number, and null gives 0.
  EXPECT_EQ(Tarnwick::StrToInt64("42 apples"), 42);
  EXPECT_EQ(Tarnwick::StrToInt64(nullptr), 0);
}

TEST(StringFormat, CutsToSizeAndReturnsTheFullLength) {
  Filled out;
  // The full text "abcdef-42" has 9 characters. Only 7 and the NUL fit into 8 bytes, but the
  // result is still 9, so a caller can detect the cut by comparing it with the size.
  EXPECT_EQ(String::Format(out.bytes, 8, "%s-%d", "abcdef", 42), 9);
  EXPECT_STREQ(out.bytes, "abcdef-");
  EXPECT_EQ(out.bytes[8], '#');

  EXPECT_EQ(String::Format(out.bytes, 1, "%d", 7), 1);
  EXPECT_STREQ(out.bytes, "");

  Filled untouched;
  // A zero size or a null buffer gives 0 instead of the full length, unlike snprintf, so it cannot
  // be used to measure a text.
  EXPECT_EQ(String::Format(untouched.bytes, 0, "%d", 7), 0);
  EXPECT_EQ(untouched.bytes[0], '#');
  EXPECT_EQ(String::Format(nullptr, 8, "%d", 7), 0);
  EXPECT_EQ(FormatUnchecked(out.bytes, sizeof out.bytes, nullptr), 0);
  EXPECT_STREQ(out.bytes, "");
}

TEST(StringFormat, ReadsI64AsLongLong) {
  struct Case {
    const char* format;
    const char* reference;
  } cases[] = {
      {"%I64d", "%lld"}, {"%I64u", "%llu"}, {"%I64x", "%llx"}, {"[%I64d|%I64d]", "[%lld|%lld]"},
  };
  // The extremes and a value wider than 32 bits are included because reading the argument as a
  // plain int would lose the upper half.
  const long long values[] = {INT64_MIN, -1, 0, 0x123456789abcLL, INT64_MAX};
  for (const Case& c : cases) {
    for (long long value : values) {
      SCOPED_TRACE(testing::Message() << c.format << " " << value);
      char ours[64];
      char reference[64];
      // The value is passed twice for the format with two conversions. Formats with one conversion
      // ignore the extra argument, as C allows.
      FormatUnchecked(ours, sizeof ours, c.format, value, value);
      std::snprintf(reference, sizeof reference, c.reference, value, value);
      EXPECT_STREQ(ours, reference);
    }
  }
}

TEST(StringFormat, CutsALongRewrittenFormatOnlyWhenItHoldsI64) {
  // The output buffer is larger than every result here, so any cut comes from the handling of the
  // format and not from the destination.
  std::vector<char> out(4096);
  const std::string longText(3000, 'a');

  const std::string rewritten = longText + "%I64d";
  // A format holding %I64 is rewritten and limited to 2047 characters. The conversion sits at
  // offset 3000, so it is cut away and only the letter a remains.
  EXPECT_EQ(FormatUnchecked(out.data(), out.size(), rewritten.c_str(), 5LL), 2047);
  EXPECT_EQ(std::string(out.data()), std::string(2047, 'a'));

  const std::string plain = longText + "%d";
  // Without %I64 the format is used as it stands, so all 3000 letters and the digit come through.
  EXPECT_EQ(String::Format(out.data(), out.size(), plain.c_str(), 5), 3001);
  EXPECT_EQ(std::string(out.data()), longText + "5");
}

TEST(StringFormat, QuickFormatHoldsItsOwnText) {
  const std::string longText(2000, 'q');
  const String::QuickFormat<1024> quick("%s", longText.c_str());
  // The object converts to a const char pointer by itself. The template argument counts the
  // terminator, so 1024 holds 1023 characters.
  EXPECT_EQ(std::strlen(quick), 1023u);
  EXPECT_EQ(std::string(quick.c_str()), longText.substr(0, 1023));

  // The text lives inside the temporary object, which lasts until the end of the full expression.
  // A pointer kept beyond that would dangle.
  EXPECT_STREQ(String::QuickFormat<64>("%s=%u", "key", 17u), "key=17");
  EXPECT_STREQ(String::QuickFormat<4>("%s", "abcdef"), "abc");
}

TEST(StringCompare, NullsAreValues) {
  // Two nulls are not Equal, although Compare returns 0 for them, so the two functions cannot
  // replace each other where null may occur.
  EXPECT_FALSE(String::Equal(nullptr, nullptr));
  EXPECT_FALSE(String::Equal("x", nullptr));
  EXPECT_FALSE(String::EqualI(nullptr, "x"));
  EXPECT_FALSE(String::EqualI(nullptr, nullptr, 3));
  EXPECT_EQ(String::Compare(nullptr, nullptr), 0);
  EXPECT_EQ(String::Compare(nullptr, "x"), -1);
  EXPECT_EQ(String::Compare("x", nullptr), 1);
  // Null sorts before every text, even the empty one.
  EXPECT_EQ(String::CompareI(nullptr, "", 4), -1);
  EXPECT_EQ(String::TextCompare(nullptr, "", 4), -1);
  EXPECT_EQ(String::TextCompare("", nullptr, 4), 1);
  const char* same = "same";
  EXPECT_EQ(String::Compare(same, same, 2), 0);
}

TEST(StringCompare, EqualityAndOrdering) {
  EXPECT_TRUE(String::Equal("abc", "abc"));
  EXPECT_FALSE(String::Equal("abc", "ABC"));
  EXPECT_TRUE(String::EqualI("abc", "ABC"));
  EXPECT_TRUE(String::Equal("abcd", "abcX", 3));
  EXPECT_TRUE(String::EqualI("abcd", "ABCE", 3));
  // Within the limit of 3 the end of "ab" is compared with the C and differs. The limit only helps
  // when the texts agree up to it.
  EXPECT_FALSE(String::EqualI("ab", "ABC", 3));
  EXPECT_LT(String::Compare("abc", "abd"), 0);
  EXPECT_GT(String::CompareI("ABD", "abc"), 0);
  EXPECT_EQ(String::CompareI("abc", "ABD", 2), 0);
  EXPECT_LT(String::CompareI("ab", "abc", 3), 0);  // a shorter text differs at its end
}

// Letters decide first and case only breaks a tie, with lower case before upper. "ABc" comes
// before "abd" because c is below d, while "aBc" comes after "abC" because the first case
// difference, at the second letter, has the upper case on the left. The limit applies to both
// stages, and the result is exactly -1, 0 or 1.
TEST(StringCompare, TextCompareOrdersByLettersThenCase) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  } cases[] = {
      {"abc", "ABC", 10, -1}, {"ABC", "abc", 10, 1}, {"ab", "abc", 10, -1}, {"abc", "ab", 10, 1},
      {"abc", "abc", 10, 0},  {"abd", "ABC", 10, 1}, {"aBc", "abC", 10, 1}, {"ABc", "abd", 10, -1},
      {"abcX", "abcY", 3, 0}, {"Abc", "aBd", 2, 1},  {"", "", 10, 0},       {"x", "y", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << " n " << c.n);
    EXPECT_EQ(String::TextCompare(c.a, c.b, c.n), c.expected);
  }
}

TEST(StringSearch, CharactersWithinTheLimit) {
  const char* text = "hello/world\\x";
  EXPECT_EQ(String::Find(text, 'l'), text + 2);
  // The limit is a number of characters, so a match at index 2 needs a limit of at least 3.
  EXPECT_EQ(String::Find(text, 'l', 2), nullptr);
  EXPECT_EQ(String::Find(text, 'l', 3), text + 2);
  // Searching for the terminator finds nothing, unlike strchr, which would return its address.
  EXPECT_EQ(String::Find(text, '\0'), nullptr);
  // The cast picks the const overload, since a bare nullptr would fit the writable one as well.
  EXPECT_EQ(String::Find(static_cast<const char*>(nullptr), 'a'), nullptr);
  EXPECT_EQ(String::FindI(text, 'W'), text + 6);
  EXPECT_EQ(String::FindI(text, 'W', 6), nullptr);
  EXPECT_EQ(String::FindReverse(text, 'o'), text + 7);
  // A limit of 7 covers indexes 0 to 6, which leaves out the o at 7 and finds the one at 4.
  EXPECT_EQ(String::FindReverse(text, 'o', 7), text + 4);
  EXPECT_EQ(String::FindReverse(text, '\0'), nullptr);
  EXPECT_EQ(String::FindReverse(static_cast<const char*>(nullptr), 'o'), nullptr);
  EXPECT_EQ(String::FindReverseI(text, 'L'), text + 9);
  // Both the slash at index 5 and the backslash at index 11 count as separators.
  EXPECT_EQ(String::FindPathSeparator(text), text + 5);
  EXPECT_EQ(String::FindPathSeparator(text, 5), nullptr);
  EXPECT_EQ(String::FindPathSeparatorReverse(text), text + 11);
  EXPECT_EQ(String::FindPathSeparatorReverse(text, 11), text + 5);

  char writable[] = "a.b";
  // Given a writable array, the search returns a writable pointer, so the caller can change the
  // text through it without a cast.
  char* dot = String::Find(writable, '.');
  ASSERT_EQ(dot, writable + 1);
  *dot = '_';
  EXPECT_STREQ(writable, "a_b");
}

TEST(StringSearch, NeverReadsPastTheLimit) {
  // No NUL anywhere: ASan reports any read past the four bytes.
  char* bytes = static_cast<char*>(std::malloc(4));
  std::memcpy(bytes, "a/bc", 4);
  EXPECT_EQ(String::Find(bytes, 'z', 4), nullptr);
  EXPECT_EQ(String::FindI(bytes, 'z', 4), nullptr);
  // A reverse search must start from the limit and not first run ahead looking for a NUL.
  EXPECT_EQ(String::FindReverse(bytes, 'a', 4), bytes);
  EXPECT_EQ(String::FindReverseI(bytes, 'A', 4), bytes);
  // A match may end exactly at the limit, but the next search must not compare the d of "cd" with
  // the byte after the block.
  EXPECT_EQ(String::Find(bytes, "bc", 4), bytes + 2);
  EXPECT_EQ(String::Find(bytes, "cd", 4), nullptr);
  EXPECT_EQ(String::FindI(bytes, "BC", 4), bytes + 2);
  EXPECT_EQ(String::FindReverse(bytes, "a/", 4), bytes);
  EXPECT_EQ(String::FindReverseI(bytes, "zz", 4), nullptr);
  // The word ends at the limit, so there is no following character to check and the limit counts
  // as its boundary.
  EXPECT_EQ(String::FindWholeWord(bytes, "bc", 4), bytes + 2);
  EXPECT_EQ(String::FindPathSeparatorReverse(bytes, 4), bytes + 1);
  EXPECT_EQ(String::FindInSet(bytes, "xyz", 4), nullptr);
  EXPECT_EQ(String::FindNotInSet(bytes, "a/bc", 4), bytes);
  std::free(bytes);
}

TEST(StringSearch, Substrings) {
  const char* text = "abcabc";
  struct Case {
    // The member's type chooses the const overload of each function. Default arguments are not
    // available through a pointer, so every row states its limit.
    const char* (*find)(const char*, const char*, size_t);
    const char* substring;
    size_t limit;
    int expected;  // offset, −1 for null
  } cases[] = {
      {String::Find, "ca", String::kNoLimit, 2},
      {String::Find, "bc", 2, -1},  // only position 0 is tried
      {String::Find, "bc", 3, 1},
      {String::Find, "abcabcd", String::kNoLimit, -1},
      {String::Find, "", 0, 0},
      {String::Find, nullptr, 4, 0},
      {String::FindI, "CAB", String::kNoLimit, 2},
      {String::FindI, "BC", 2, -1},
      {String::FindReverse, "bc", String::kNoLimit, 4},
      {String::FindReverse, "bc", 5, 1},  // the last match must lie within the first five
      {String::FindReverse, "x", String::kNoLimit, -1},
      {String::FindReverse, "", 4, 4},
      {String::FindReverseI, "ABC", String::kNoLimit, 3},
      {String::FindReverseI, "ABC", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.substring ? c.substring : "(null)") << " limit " << c.limit);
    const char* hit = c.find(text, c.substring, c.limit);
    // Offsets are compared instead of pointers so that one table can describe both a hit and a
    // miss.
    EXPECT_EQ(hit ? hit - text : -1, c.expected);
  }
  EXPECT_EQ(String::Find(static_cast<const char*>(nullptr), "a"), nullptr);
  EXPECT_EQ(String::FindReverse(static_cast<const char*>(nullptr), "a"), nullptr);
}

TEST(StringSearch, WholeWords) {
  // Letters, digits and underscores continue a word, while spaces, dots and brackets end it. In
  // "concat cat9 cat" the first two candidates are therefore rejected and the match is at 12. An
  // empty word never matches, whereas Find returns the start for an empty substring.
  struct Case {
    const char* text;
    const char* word;
    bool folded;
    int expected;
  } cases[] = {
      {"xcat cat", "cat", false, 5},  {"cat_x", "cat", false, -1},        {"cat", "cat", false, 0},
      {"a cat.", "cat", false, 2},    {"concat cat9 cat", "cat", false, 12}, {"xCAT Cat", "cat", true, 5},
      {"xCAT Cat", "cat", false, -1}, {"cat", "", false, -1},             {"", "cat", false, -1},
      {"(cat)", "cat", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " / " << c.word);
    const char* hit = c.folded ? String::FindWholeWordI(c.text, c.word) : String::FindWholeWord(c.text, c.word);
    EXPECT_EQ(hit ? hit - c.text : -1, c.expected);
  }
  // A character past the limit does not count as the one after the word.
  const char* limited = "catx";
  EXPECT_EQ(String::FindWholeWord(limited, "cat"), nullptr);
  EXPECT_EQ(String::FindWholeWord(limited, "cat", 3), limited);
}

TEST(StringSearch, Sets) {
  const char* text = "hello world";
  // The order of characters in the set does not matter: the o at 4 comes before the space at 5 in
  // the text, so it is returned.
  EXPECT_EQ(String::FindInSet(text, " o"), text + 4);
  EXPECT_EQ(String::FindInSet(text, "xyz"), nullptr);
  EXPECT_EQ(String::FindInSet(text, ""), nullptr);
  EXPECT_EQ(String::FindInSet(text, nullptr), nullptr);
  EXPECT_EQ(String::FindInSet(text, "o", 0), nullptr);
  EXPECT_EQ(String::FindInSet(text, "w", 6), nullptr);

  const char* padded = "   x";
  EXPECT_EQ(String::FindNotInSet(padded, " "), padded + 3);
  const char* spaces = "   ";
  EXPECT_EQ(String::FindNotInSet(spaces, " "), spaces);  // all in the set: the start
  // The limit of 2 shows only spaces, so the start comes back. That is also the answer when the
  // first character is outside the set, so a caller must look at the character to tell the cases
  // apart.
  EXPECT_EQ(String::FindNotInSet(padded, " ", 2), padded);
  EXPECT_EQ(String::FindNotInSet(padded, ""), padded);
  EXPECT_EQ(String::FindNotInSet(padded, nullptr), padded);
  EXPECT_EQ(String::FindNotInSet(padded, " ", 0), padded);
  const char* empty = "";
  EXPECT_EQ(String::FindNotInSet(empty, " "), empty);
}

TEST(StringTranslate, ReplacesEveryOccurrence) {
  struct Case {
    // A null replacement deletes each match, while an empty or null search text matches nothing.
    // Replacement text is not searched again, so turning "a" into "aa" ends with six letters. A
    // replacement may be cut in the middle: with 7 bytes "aXbXc" becomes "a123b1", which still
    // counts as replaced.
    const char* source;
    const char* find;
    const char* replace;
    bool caseSensitive;
    bool wholeWord;
    size_t size;
    const char* expected;
    bool replaced;
  } cases[] = {
      {"a-b-c", "-", "+", true, false, 64, "a+b+c", true},
      {"a-b-c", "-", "--", true, false, 64, "a--b--c", true},
      {"a-b-c", "-", nullptr, true, false, 64, "abc", true},
      {"a-b-c", "x", "y", true, false, 64, "a-b-c", false},
      {"a-b-c", "", "y", true, false, 64, "a-b-c", false},
      {"a-b-c", nullptr, "y", true, false, 64, "a-b-c", false},
      {"aXbXc", "X", "123", true, false, 5, "a123", true},
      {"aXbXc", "X", "123", true, false, 7, "a123b1", true},
      {"abcdefX", "X", "123", true, false, 4, "abc", false},  // the occurrence lies beyond the room
      {"Cat cat", "CAT", "dog", false, false, 64, "dog dog", true},
      {"Cat cat", "CAT", "dog", true, false, 64, "Cat cat", false},
      {"cat concat cat", "cat", "dog", true, true, 64, "dog concat dog", true},
      {"CAT concat Cat", "cat", "dog", false, true, 64, "dog concat dog", true},
      {"aaa", "a", "aa", true, false, 64, "aaaaaa", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " size " << c.size);
    Filled out;
    const char* result =
        String::TranslateEx(c.source, out.bytes, c.size, c.find, c.replace, c.caseSensitive, c.wholeWord);
    EXPECT_STREQ(out.bytes, c.expected);
    // The buffer receives the text in either case, but the returned pointer is the buffer only if
    // something was replaced. A caller that needs the copy must use the buffer and not the result.
    EXPECT_EQ(result, c.replaced ? out.bytes : c.source);
    EXPECT_EQ(out.bytes[c.size], '#') << "wrote past the size";
  }
}

TEST(StringTranslate, NullsAndNoRoom) {
  Filled out;
  // A null source leaves the buffer untouched, so the caller cannot rely on it holding a
  // terminated text.
  EXPECT_EQ(String::Translate(nullptr, out.bytes, 8, "a", "b"), nullptr);
  EXPECT_EQ(out.bytes[0], '#');
  const char* source = "abc";
  EXPECT_EQ(String::Translate(source, nullptr, 8, "a", "b"), source);
  EXPECT_EQ(String::Translate(source, out.bytes, 0, "a", "b"), source);
  EXPECT_EQ(out.bytes[0], '#');
  // One byte has room for the terminator only. The match at the start cannot be written, so it
  // does not count as replaced and the source is returned.
  EXPECT_EQ(String::Translate(source, out.bytes, 1, "a", "b"), source);
  EXPECT_STREQ(out.bytes, "");
}

TEST(StringArguments, SplitsAtNewlinesWithoutEmptyPieces) {
  // Leading, trailing and repeated newlines produce no empty entries, and neither does an empty
  // argument. A space does not split, so "--d e" stays in one piece.
  const std::vector<Tarnwick::string> arguments = {"--a\n--b", "\n\n--c\n\n", "", "--d e", "\n"};
  std::vector<std::string> array = {"program"};
  // Pieces are added behind what the array already holds, so the program name stays first.
  String::ConvertArgumentsToMutableArray(arguments, array);
  EXPECT_EQ(array, (std::vector<std::string>{"program", "--a", "--b", "--c", "--d e"}));

  std::vector<std::string> plain;
  // The input may hold std::string elements as well as the library's own string type.
  String::ConvertArgumentsToMutableArray(std::vector<std::string>{"x\ny"}, plain);
  EXPECT_EQ(plain, (std::vector<std::string>{"x", "y"}));
}
