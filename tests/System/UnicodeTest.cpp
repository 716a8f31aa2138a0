/*
 * Checks the UTF-8/UTF-16 converters, their length counterparts, the single-code-point coder, the
 * character counter, the ellipsis shortener and the string conversion classes built for native
 * text. Most tests run a table of cases through one call and compare the result with the text and
 * the counts it reports. Output buffers are filled with '#' first, so a write past the reported
 * end shows up. UTF-8 sources mostly go through a heap copy of exact size, so a read past the end
 * is caught as well. The round-trip test ties the pieces together: it sizes each buffer with a
 * length call, converts there and back, and compares with text built one code point at a time.
 */
#include "Tarnwick/StringConversion.h"
#include "Tarnwick/Unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Unicode = Tarnwick::Unicode;

namespace {

using Bytes = std::string;
using Units = std::u16string;

// A heap copy with nothing after its last byte, so ASan sees any read past
// it; a text meant to be terminated carries its NUL among the bytes.
class Exact {
 public:
  // The added !size asks for one byte when the text is empty, because malloc(0) may return null
  // and memcpy must not be given a null pointer. For any other text it adds nothing, so the block
  // ends right at the last byte.
  explicit Exact(const Bytes& bytes) : m_data(static_cast<char*>(std::malloc(bytes.size() + !bytes.size()))) {
    std::memcpy(m_data, bytes.data(), bytes.size());
  }
  ~Exact() { std::free(m_data); }
  // Valid only while this object lives, so callers keep the Exact in a named local for as long as
  // they use the pointer.
  const char* get() const { return m_data; }

 private:
  char* m_data;
};

}  // namespace

// Lone surrogates are encoded as three bytes each rather than rejected: 0xDC00 becomes ED B0 80. A
// high surrogate that is the last unit allowed by the length is held back instead, unread and
// unwritten, since its partner could still follow.
TEST(UnicodeUTF16to8, ConvertsAndStops) {
  struct Case {
    const char* what;
    Units source;
    // In units; -1 means read until the terminator.
    ptrdiff_t length;
    size_t size;
    // 0 when the terminator was reached and written, -1 when the length ran out first, and a
    // positive number when the output is too small: the bytes the next character needs, 3 for
    // 0x20AC.
    int result;
    // Includes the NUL when one was written, while read leaves it out: the first case writes 1 + 4
    // + 1 = 6 bytes but reads 3 units.
    Bytes written;
    size_t read;
  } cases[] = {
      {"pair and terminator", {0x41, 0xD83D, 0xDE00, 0}, -1, 16, 0, Bytes("A\xF0\x9F\x98\x80", 5) + '\0', 3},
      {"no terminator", {0x41, 0xD83D, 0xDE00}, 3, 16, -1, "A\xF0\x9F\x98\x80", 3},
      {"lone low surrogate", {0xDC00, 0}, -1, 16, 0, Bytes("\xED\xB0\x80") + '\0', 1},
      {"lone high surrogate", {0xD800, 0x41, 0}, -1, 16, 0, Bytes("\xED\xA0\x80" "A") + '\0', 2},
      {"high surrogate at the end", {0x41, 0xD800}, 2, 16, -1, "A", 1},
      {"no room for 3 bytes", {0x20AC, 0}, -1, 2, 3, "", 0},
      {"no room for the NUL", {0x41, 0}, -1, 1, 1, "A", 1},
      {"no room at all", {0x41, 0}, -1, 0, 1, "", 0},
      {"two bytes", {0xE9, 0x7FF, 0}, -1, 16, 0, Bytes("\xC3\xA9\xDF\xBF") + '\0', 2},
      {"empty length", {0x41}, 0, 16, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char out[16];
    std::memset(out, '#', sizeof out);
    // Starting at 99, a value no case expects, proves that the call sets both counts even when it
    // converts nothing.
    size_t written = 99;
    size_t read = 99;
    EXPECT_EQ(Unicode::ConvertUTF16to8(out, c.size, c.source.data(), c.length, &written, &read), c.result);
    EXPECT_EQ(Bytes(out, written), c.written);
    EXPECT_EQ(read, c.read);
    // Keeps the probe inside the array should the output ever be filled completely.
    if (written < sizeof out) {
      EXPECT_EQ(out[written], '#') << "wrote more than it counted";
    }
  }
  // A null output is accepted when its size is 0, and the answer is still the byte count that 'A'
  // needs.
  EXPECT_EQ(Unicode::ConvertUTF16to8(nullptr, 0, u"A", -1), 1);
  EXPECT_EQ(Unicode::ConvertUTF16to8(nullptr, 8, nullptr, -1), -1);
}

// Here -3 marks a sequence cut by the length or the terminator, with read left at the start of
// that sequence. Lack of room is reported as 1 even for a surrogate pair, which needs two units.
// Continuation bytes are not validated: C3 41 gives 0xC0 + (0x41 - 0x80) = 0x81, so the offset is
// subtracted, not masked off.
TEST(UnicodeUTF8to16, ConvertsAndStops) {
  struct Case {
    const char* what;
    Bytes source;
    ptrdiff_t length;
    size_t size;
    int result;
    Units written;
    size_t read;
  } cases[] = {
      {"four bytes and NUL", Bytes("\xF0\x9F\x98\x80") + '\0', -1, 16, 0, {0xD83D, 0xDE00, 0}, 4},
      {"cut by the length", "\xE2\x82", 2, 16, -3, {}, 0},
      {"cut by the terminator", Bytes("A\xE2\x82") + '\0', -1, 16, -3, {0x41}, 1},
      {"no terminator", "AB", 2, 16, -1, {0x41, 0x42}, 2},
      {"stray continuation", Bytes("\x80") + '\0', -1, 16, 0, {0x80, 0}, 1},
      {"above U+10FFFF", Bytes("\xF4\x90\x80\x80") + '\0', -1, 16, 0, {0xFFFD, 0}, 4},
      {"five bytes", Bytes("\xF8\x88\x80\x80\x80") + '\0', -1, 16, 0, {0xFFFD, 0}, 5},
      {"unchecked continuation", Bytes("\xC3\x41") + '\0', -1, 16, 0, {0x81, 0}, 2},
      {"encoded surrogate", Bytes("\xED\xA0\x80") + '\0', -1, 16, 0, {0xD800, 0}, 3},
      {"full", "AB", -1, 1, 1, {0x41}, 1},
      {"no room for a pair", Bytes("A\xF0\x9F\x98\x80") + '\0', -1, 2, 1, {0x41}, 1},
      {"no room for the NUL", Bytes("A") + '\0', -1, 1, 1, {0x41}, 1},
      {"three bytes", Bytes("\xE2\x82\xAC") + '\0', -1, 16, 0, {0x20AC, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "full" case has no NUL and a length of -1, so the converter must notice the full output
    // before it looks beyond the 'B'.
    const Exact source(c.source);
    char16_t out[16];
    std::fill(std::begin(out), std::end(out), u'#');
    size_t written = 99;
    size_t read = 99;
    EXPECT_EQ(Unicode::ConvertUTF8to16(out, c.size, source.get(), c.length, &written, &read), c.result);
    EXPECT_EQ(Units(out, written), c.written);
    EXPECT_EQ(read, c.read);
    if (written < 16) {
      EXPECT_EQ(out[written], u'#') << "wrote more than it counted";
    }
  }
  EXPECT_EQ(Unicode::ConvertUTF8to16(nullptr, 8, nullptr, -1), -1);
}

// The length calls return the size including the NUL, here 1 + 4 + 1 = 6, or the converters'
// negative codes. Text that ends without a terminator gives -1 and no partial total, though read
// still tells how far it got.
TEST(UnicodeLengths, AgreeWithTheConverters) {
  size_t read = 99;
  const char16_t pair[] = {0x41, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(pair, -1, &read), 6);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(pair, 3, &read), -1);
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(pair, 2, &read), -1);  // ends on the high surrogate
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(pair, 0, &read), -1);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(nullptr, -1, &read), -1);
  EXPECT_EQ(Unicode::ConvertUTF16to8Len(u"", -1), 1);

  EXPECT_EQ(Unicode::ConvertUTF8to16Len("A\xF0\x9F\x98\x80", -1, &read), 4);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(Unicode::ConvertUTF8to16Len("\xF4\x90\x80\x80", -1), 2);  // U+FFFD and the NUL
  EXPECT_EQ(Unicode::ConvertUTF8to16Len("A\xE2\x82", 3, &read), -3);
  EXPECT_EQ(read, 1u);
  // The decoder must stop at the NUL that stands where the third byte of the sequence belongs; the
  // exact copy exposes any step beyond it.
  const Exact cut(Bytes("A\xE2\x82") + '\0');
  EXPECT_EQ(Unicode::ConvertUTF8to16Len(cut.get(), -1), -3);
  EXPECT_EQ(Unicode::ConvertUTF8to16Len("AB", 2), -1);
  EXPECT_EQ(Unicode::ConvertUTF8to16Len("AB", 0), -1);
  EXPECT_EQ(Unicode::ConvertUTF8to16Len(nullptr, -1), -1);
}

TEST(UnicodeRoundTrip, EveryKindOfCodePointSurvivesBothWays) {
  // Every code point of the scalar range, in steps that visit each encoding
  // length and both ends of the surrogate gap.
  Units utf16;
  Bytes reference;
  // Starts at 1 because a zero would end the text for the calls below that pass -1 as the length.
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp += cp < 0x1000 ? 1 : 37) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      utf16 += static_cast<char16_t>(cp);
    } else {
      // The offset above 0x10000 is split into two ten-bit halves. For 0x1F600 it is 0xF600: the
      // upper half 0x3D gives 0xD83D and the lower half 0x200 gives 0xDE00.
      utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    reference += Unicode::GetUTF8FromCodepoint(cp).c_str();
  }
  // The stride of 37 steps over all five of these edges, so they are appended by hand.
  for (uint32_t cp : {0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    // Parentheses are needed here: Units(1, x) is one copy of x, while braces would make a string
    // of two units, 1 and x.
    const Units single = cp < 0x10000 ? Units(1, static_cast<char16_t>(cp))
                                      : Units{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                              static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
    utf16 += single;
    reference += Unicode::GetUTF8FromCodepoint(cp).c_str();
  }

  const ptrdiff_t bytes = Unicode::ConvertUTF16to8Len(utf16.c_str(), -1);
  ASSERT_EQ(bytes, static_cast<ptrdiff_t>(reference.size() + 1));
  // Sized to the measured length with nothing to spare, so the conversion succeeds only if both
  // calls agree to the byte.
  std::vector<char> utf8(static_cast<size_t>(bytes));
  size_t written = 0;
  size_t read = 0;
  ASSERT_EQ(Unicode::ConvertUTF16to8(utf8.data(), utf8.size(), utf16.c_str(), -1, &written, &read), 0);
  EXPECT_EQ(written, utf8.size());
  EXPECT_EQ(read, utf16.size());
  EXPECT_EQ(Bytes(utf8.data()), reference);

  const ptrdiff_t units = Unicode::ConvertUTF8to16Len(utf8.data(), -1);
  ASSERT_EQ(units, static_cast<ptrdiff_t>(utf16.size() + 1));
  std::vector<char16_t> back(static_cast<size_t>(units));
  ASSERT_EQ(Unicode::ConvertUTF8to16(back.data(), back.size(), utf8.data(), -1, &written, &read), 0);
  EXPECT_EQ(written, back.size());
  EXPECT_EQ(read, reference.size());
  EXPECT_EQ(Units(back.data()), utf16);

  // Only the verdict is checked: the counter is stricter than the converters, so true means that
  // the whole output is well formed by its rules.
  size_t characters = 0;
  EXPECT_TRUE(Unicode::CountUTF8Chars(utf8.data(), utf8.size(), characters));
}

// The decoder moves the caller's pointer past what it consumed. It accepts forms of up to six
// bytes and returns values above 0x10FFFF unchanged, where the UTF-16 converter substitutes
// 0xFFFD. At the NUL it returns 0 and stays put, so a loop must test for 0 to end.
TEST(UnicodeCodepoints, DecodeOne) {
  struct Case {
    Bytes text;
    uint32_t codepoint;
    size_t advance;
  } cases[] = {
      {"A", 0x41, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF, 6},
      {"\x80", 0x80, 1},                // a stray continuation byte is a character
      {"\xE2\x41\x42", 0xFFFD, 3},      // moved by the declared length
      {"\xE2\x82", 0xFFFD, 2},          // but not past the NUL that cuts it
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Exact text(c.text + '\0');
    const char* p = text.get();
    EXPECT_EQ(Unicode::GetCodepointFromUTF8(p), c.codepoint);
    EXPECT_EQ(static_cast<size_t>(p - text.get()), c.advance);
  }
}

// Values up to 0x7FFFFFFF get the long five- and six-byte forms; anything larger is encoded as
// U+FFFD, EF BF BD.
TEST(UnicodeCodepoints, EncodeOne) {
  struct Case {
    uint32_t codepoint;
    Bytes form;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const Unicode::GetUTF8FromCodepoint form(c.codepoint);
    EXPECT_EQ(Bytes(form.c_str()), c.form) << std::hex << c.codepoint;
    EXPECT_EQ(form.length(), c.form.size());
    const char* p = form;
    // Larger values were replaced while encoding, so decoding cannot give them back.
    if (c.codepoint < 0x80000000) {
      EXPECT_EQ(Unicode::GetCodepointFromUTF8(p), c.codepoint);
    }
  }
}

TEST(UnicodeCounting, WidthsAndCounts) {
  struct Width {
    unsigned char lead;
    int width;
  } widths[] = {{0x00, 0}, {0x41, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC3, 2},
                {0xE2, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFC, 0}, {0xFF, 0}};
  for (const Width& w : widths) {
    // The NUL after the lead shows that the width comes from the lead byte alone: 0xC3 answers 2
    // although no continuation follows.
    const char text[2] = {static_cast<char>(w.lead), 0};
    EXPECT_EQ(Unicode::GetUTF8CharWidth(text), w.width) << int(w.lead);
  }
  EXPECT_EQ(Unicode::GetUTF8CharWidth(nullptr), 0);

  struct Count {
    Bytes text;
    // In bytes. Ending exactly between two characters is a success, ending inside one is a
    // failure.
    size_t limit;
    bool ok;
    // On failure, the number of whole characters before the bad one.
    size_t count;
  } counts[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 64, true, 4},
      {"a\x80" "b", 64, false, 1},        // stray continuation byte
      {"\xC3\xA9", 1, false, 0},          // the limit cuts the sequence
      {"ab", 1, true, 1},
      {"\xE2\x82", 64, false, 0},         // the NUL cuts the sequence
      {"\xF8\x88\x80\x80\x80", 64, false, 0},
      {"", 64, true, 0},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Exact text(c.text + '\0');
    size_t count = 99;
    EXPECT_EQ(Unicode::CountUTF8Chars(text.get(), c.limit, count), c.ok);
    EXPECT_EQ(count, c.count);
  }
  size_t count = 99;
  EXPECT_TRUE(Unicode::CountUTF8Chars(nullptr, 8, count));
  EXPECT_EQ(count, 0u);
}

// Of the maximum, three characters go to the dots and the rest is split, the tail taking the odd
// one: 10 leaves 7, so 3 in front and 4 behind. The byte size then cuts the result: twenty é with
// size 10 give 6 bytes of head, 3 dots and the NUL, leaving no room for a tail.
TEST(UnicodeEllipsis, KeepsHeadAndTail) {
  const Bytes twenty = "abcdefghijklmnopqrst";
  const Bytes e = "\xC3\xA9";  // é, two bytes
  auto repeat = [](const Bytes& piece, int n) {
    Bytes out;
    while (n-- > 0) out += piece;
    return out;
  };
  struct Case {
    Bytes source;
    size_t size;
    // Counted in characters, while size counts bytes and includes the NUL.
    size_t maximum;
    Bytes expected;
  } cases[] = {
      {twenty, 64, 10, "abc...qrst"},
      {twenty, 64, 11, "abcd...qrst"},
      {twenty, 64, 3, "..."},
      {twenty, 64, 4, "...t"},
      {twenty, 64, 20, twenty},
      {twenty, 64, 25, twenty},
      {twenty, 10, 10, "abc...qrs"},  // no room for the NUL after the tenth
      {repeat(e, 9), 64, 5, e + "..." + e},
      {repeat(e, 20), 10, 10, repeat(e, 3) + "..."},  // cut at a character boundary
      {repeat(e, 5), 10, 10, repeat(e, 4)},           // short enough, but only four fit
      {"\xFF\xFE" "abcdefgh", 64, 7, "\xFF\xFE...gh"},  // a malformed byte is a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.source) << " max " << c.maximum);
    char out[64];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Unicode::MakeUTF8EllipsisPath(c.source.c_str(), out, c.size, c.maximum), out);
    EXPECT_EQ(Bytes(out), c.expected);
    if (c.size < sizeof out) {
      EXPECT_EQ(out[c.size], '#') << "wrote past the size";
    }
  }
}

TEST(UnicodeEllipsis, RefusesWhatCannotHoldTheResult) {
  char out[16];
  EXPECT_EQ(Unicode::MakeUTF8EllipsisPath(nullptr, out, sizeof out, 10), nullptr);
  EXPECT_EQ(Unicode::MakeUTF8EllipsisPath("abc", nullptr, sizeof out, 10), nullptr);
  EXPECT_EQ(Unicode::MakeUTF8EllipsisPath("abc", out, 0, 3), nullptr);
  // The maximum must at least hold the three dots, even for a text that would need no shortening.
  EXPECT_EQ(Unicode::MakeUTF8EllipsisPath("abc", out, sizeof out, 2), nullptr);
  // A size below the maximum is refused outright, although "abc" itself would fit in 9 bytes.
  EXPECT_EQ(Unicode::MakeUTF8EllipsisPath("abc", out, 9, 10), nullptr);
}

TEST(StringConversionPassthrough, CopiesInlineOrOnTheHeap) {
  const Tarnwick::StringConversion_Passthrough::ToNative shortText("/path/file");
  EXPECT_STREQ(shortText, "/path/file");
  EXPECT_EQ(shortText.size(), 11u);

  // With the terminator these take 300, 301 and 5001 bytes; the same promises hold for each: equal
  // text in storage of its own, and a size that counts the NUL.
  for (size_t length : {299u, 300u, 5000u}) {
    const std::string text(length, 'p');
    const Tarnwick::StringConversion_Passthrough::ToNative native(text.c_str());
    EXPECT_EQ(std::string(native.c_str()), text);
    EXPECT_NE(native.c_str(), text.c_str());
    EXPECT_EQ(native.size(), length + 1);
  }
  const Tarnwick::StringConversion_Passthrough::ToNative none(nullptr);
  EXPECT_STREQ(none, "");

  // Room for four characters and the NUL: the copy is cut to fit and terminated, and the return
  // value leaves the NUL out, as Length does.
  char out[5];
  EXPECT_EQ(Tarnwick::StringConversion_Passthrough::ConvertToApplication(out, sizeof out, "native"), 4u);
  EXPECT_STREQ(out, "nati");
  EXPECT_EQ(Tarnwick::StringConversion_Passthrough::Length("native"), 6u);
  EXPECT_EQ(Tarnwick::StringConversion_Passthrough::Length(nullptr), 0u);
}

TEST(StringConversionUTF16, ToNativeAndBack) {
  using Conversion = Tarnwick::StringConversion_UTF16ToUTF8;
  EXPECT_EQ(Units(Conversion::ToNative("A\xF0\x9F\x98\x80\xC3\xA9")), (Units{0x41, 0xD83D, 0xDE00, 0xE9}));
  EXPECT_EQ(Units(Conversion::ToNative(nullptr)), Units());
  EXPECT_EQ(Units(Conversion::ToNative("ab\xE2\x82")), u"ab");  // the cut sequence is dropped
  const std::string longText(1000, 'w');
  const Conversion::ToNative onHeap(longText.c_str());
  EXPECT_EQ(Units(onHeap), Units(1000, u'w'));

  struct Case {
    size_t size;
    // 0 when everything fitted, otherwise the bytes needed by the first character left out. One
    // byte is kept for the NUL: with size 5, 'A' leaves 3 usable bytes, too few for the emoji's 4.
    int result;
    Bytes text;
  } cases[] = {
      {16, 0, "A\xF0\x9F\x98\x80"},
      {6, 0, "A\xF0\x9F\x98\x80"},  // exactly room for the text and its NUL
      {5, 4, "A"},                    // the four-byte character does not fit: not cut
      {1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Conversion::ConvertToApplication(out, c.size, u"A\U0001F600"), c.result);
    EXPECT_EQ(Bytes(out), c.text);
  }
  char out[4];
  // A null source counts as empty text: success, with a terminated output.
  EXPECT_EQ(Conversion::ConvertToApplication(out, sizeof out, nullptr), 0);
  EXPECT_STREQ(out, "");
  // Counts UTF-16 units without the NUL, so the surrogate pair adds two.
  EXPECT_EQ(Conversion::Length(u"A\U0001F600"), 3u);
  EXPECT_EQ(Conversion::Length(nullptr), 0u);
}
