// Tarnwick::Unicode — UTF-8 and UTF-16 conversion and UTF-8 measurement.
//
// The converters follow the classic reference conversion with the UTF-8 of
// RFC 2279: sequences of 1 to 6 bytes, code points up to 0x7FFFFFFF. They are
// lenient where that reference is: continuation bytes are not verified by the
// converters, a lone surrogate is carried over as its own value, a stray
// continuation byte met as a lead byte is a character of its own. They are
// strict about bounds: no function reads past the source length it is given,
// nor past the terminator of a source without one, nor writes past the
// destination size.
//
// Results of the two converters:
//    0  the terminator was met, converted and written;
//   −1  the source ended (by its length) before a terminator;
//   −n  the source ended inside a sequence of n bytes (UTF-8 source only);
//    n  (1 to 6) the destination has no room for the next character, whose
//       form needs n bytes (UTF-16 to 8) or any units (UTF-8 to 16, always 1).
// The out counts, where given, receive what was written and read up to the
// stop; the terminator is counted as written but not as read. A destination
// is terminated only on result 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Unicode {

// UTF-16 to UTF-8. sourceLength is in units, −1 for "until the terminating 0".
int ConvertUTF16to8(char* destination, size_t size, const char16_t* source, ptrdiff_t sourceLength,
                    size_t* bytesWritten = nullptr, size_t* unitsRead = nullptr);

// UTF-8 to UTF-16; size is in units, sourceLength in bytes (−1: until NUL).
int ConvertUTF8to16(char16_t* destination, size_t size, const char* source, ptrdiff_t sourceLength,
                    size_t* unitsWritten = nullptr, size_t* bytesRead = nullptr);

// The bytes the UTF-8 form of the source needs, terminator included; −1 when
// the source ends before its terminating 0, and for a null source or length 0.
ptrdiff_t ConvertUTF16to8Len(const char16_t* source, ptrdiff_t sourceLength, size_t* unitsRead = nullptr);

// The units the UTF-16 form of the source needs, terminator included (two for
// 0x10000–0x10FFFF, one for every other code point); −1 when the source ends
// before a NUL, and for a null source or length 0; minus the sequence length
// when the last sequence runs past the source's end.
ptrdiff_t ConvertUTF8to16Len(const char* source, ptrdiff_t sourceLength, size_t* bytesRead = nullptr);

// Decodes the character at text and moves text past it by the length its lead
// byte declares (but never past a NUL inside the sequence, where it stops).
// A NUL gives 0 and leaves text alone; a sequence with a bad continuation
// byte gives U+FFFD.
uint32_t GetCodepointFromUTF8(const char*& text);

// The UTF-8 form of one code point, NUL-terminated; code points of 0x80000000
// and above become U+FFFD.
class GetUTF8FromCodepoint {
 public:
  explicit GetUTF8FromCodepoint(uint32_t codepoint);

  const char* c_str() const { return m_bytes; }
  operator const char*() const { return m_bytes; }
  size_t length() const { return m_length; }

 private:
  char m_bytes[7];
  size_t m_length;
};

// The length of the sequence whose lead byte is at text: 1 for 0x01–0x7F, 2,
// 3 or 4 for the lead bytes of those lengths, 0 for a NUL, a null text, a
// continuation byte or a 5- or 6-byte lead.
int GetUTF8CharWidth(const char* text);

// Counts the characters of at most limit bytes of text into count. False at
// the first byte that starts no character of 1 to 4 bytes or a sequence whose
// continuation bytes are missing, bad or past the limit; count then holds the
// characters before it. True when the walk ends at the limit, a NUL or a null
// text.
bool CountUTF8Chars(const char* text, size_t limit, size_t& count);

// Shortens a text to at most maximum characters by putting "..." in place of
// its middle: the first (maximum − 3) / 2 characters, "...", then the last
// characters. Never splits a character and never writes more than size bytes.
// A text that is short enough is copied as it is. Null for a null source or
// destination, a size of 0, a maximum below 3 or a size below the maximum;
// else the destination.
char* MakeUTF8EllipsisPath(const char* source, char* destination, size_t size, size_t maximum);

}  // namespace Tarnwick::Unicode
