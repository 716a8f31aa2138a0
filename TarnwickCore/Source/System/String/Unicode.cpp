// UTF-8 ⇄ UTF-16 after the classic reference conversion (RFC 2279 UTF-8, up
// to six bytes). Each direction has one reader of "the next character" that
// both the converter and its length function use, so the two always agree on
// where a source ends and how long each character is.
#include "Tarnwick/Unicode.h"

#include "Tarnwick/String.h"

#include <array>

namespace Tarnwick::Unicode {

namespace {

// The sequence length of each lead byte, total bytes: 0 for the NUL, 1 for
// ASCII and for stray continuation bytes, 2 to 6 by the lead byte's marks.
constexpr std::array<uint8_t, 256> MakeBytesFromUTF8() {
  std::array<uint8_t, 256> table{};
  for (int b = 1; b < 256; ++b)
    table[b] = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
  return table;
}
constexpr std::array<uint8_t, 256> s_bytesFromUTF8 = MakeBytesFromUTF8();

// Subtracted after summing a sequence's bytes with 6-bit shifts: the lead
// marks and continuation marks in one constant, indexed by length.
constexpr uint32_t s_offsetsFromUTF8[7] = {0,          0x00000000, 0x00003080, 0x000E2080,
                                           0x03C82080, 0xFA082080, 0x82082080};
// The lead byte's mark, indexed by length.
constexpr uint8_t s_firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr uint32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

int UTF8Length(uint32_t codepoint) {
  if (codepoint < 0x80) return 1;
  if (codepoint < 0x800) return 2;
  if (codepoint < 0x10000) return 3;
  if (codepoint < 0x200000) return 4;
  if (codepoint < 0x4000000) return 5;
  return 6;
}

// Writes the length-byte form of the code point: continuation bytes from the
// end, then the lead byte with its mark.
void EncodeUTF8(uint32_t codepoint, int length, char* out) {
  for (int i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (codepoint & 0x3F));
    codepoint >>= 6;
  }
  out[0] = static_cast<char>(codepoint | s_firstByteMark[length]);
}

// What a reader met at the current position.
enum class Next { Character, Terminator, Exhausted, Cut };

// A UTF-16 source bounded by its length, or (length −1) by its terminator.
class UTF16Reader {
 public:
  UTF16Reader(const char16_t* source, ptrdiff_t length)
      : m_source(source), m_limit(!source ? 0 : length < 0 ? SIZE_MAX : static_cast<size_t>(length)) {}

  // Reads the character at the position without moving; a high surrogate
  // followed by a low one is one code point, any other unit stands alone.
  Next Peek(uint32_t& codepoint, size_t& units) const {
    if (m_read >= m_limit) return Next::Exhausted;
    codepoint = m_source[m_read];
    units = 1;
    if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
      if (m_read + 1 >= m_limit) return Next::Exhausted;
      const uint32_t low = m_source[m_read + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        codepoint = ((codepoint - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
        units = 2;
      }
    }
    return codepoint == 0 ? Next::Terminator : Next::Character;
  }
  void Advance(size_t units) { m_read += units; }
  size_t Read() const { return m_read; }

 private:
  const char16_t* m_source;
  size_t m_limit;
  size_t m_read = 0;
};

// A UTF-8 source bounded by its length, or (length −1) by its NUL. Without a
// length the NUL is the end: a sequence that it cuts short runs past the end,
// so nothing after the terminator is ever read. Continuation bytes are not
// verified, as in the reference.
class UTF8Reader {
 public:
  UTF8Reader(const char* source, ptrdiff_t length)
      : m_source(reinterpret_cast<const unsigned char*>(source)),
        m_limit(!source ? 0 : length < 0 ? SIZE_MAX : static_cast<size_t>(length)),
        m_bounded(length >= 0) {}

  // On Cut, bytes is the length of the sequence that runs past the end.
  Next Peek(uint32_t& codepoint, int& bytes) const {
    if (m_read >= m_limit) return Next::Exhausted;
    const unsigned char* s = m_source + m_read;
    bytes = s_bytesFromUTF8[s[0]];
    if (bytes == 0) return Next::Terminator;
    if (static_cast<size_t>(bytes) > m_limit - m_read) return Next::Cut;
    if (!m_bounded)
      for (int i = 1; i < bytes; ++i)
        if (s[i] == 0) return Next::Cut;
    uint32_t sum = 0;
    for (int i = 0; i < bytes; ++i) {
      sum += s[i];
      if (i + 1 < bytes) sum <<= 6;
    }
    codepoint = sum - s_offsetsFromUTF8[bytes];
    return Next::Character;
  }
  void Advance(int bytes) { m_read += static_cast<size_t>(bytes); }
  size_t Read() const { return m_read; }

  // Copies the run of ASCII characters (0x01–0x7F) at the position, up to
  // room units, one unit per byte: the common case without the table walk.
  size_t CopyASCII(char16_t* out, size_t room) {
    const size_t end = m_limit - m_read < room ? m_limit : m_read + room;
    const size_t start = m_read;
    while (m_read < end && static_cast<unsigned char>(m_source[m_read] - 1) < 0x7F) {
      *out++ = m_source[m_read];
      ++m_read;
    }
    return m_read - start;
  }

 private:
  const unsigned char* m_source;
  size_t m_limit;
  bool m_bounded;
  size_t m_read = 0;
};

void Store(size_t* out, size_t value) {
  if (out) *out = value;
}

}  // namespace

int ConvertUTF16to8(char* destination, size_t size, const char16_t* source, ptrdiff_t sourceLength,
                    size_t* bytesWritten, size_t* unitsRead) {
  if (!destination) size = 0;
  UTF16Reader reader(source, sourceLength);
  size_t written = 0;
  int result;
  for (;;) {
    uint32_t codepoint;
    size_t units;
    const Next next = reader.Peek(codepoint, units);
    if (next == Next::Exhausted) {
      result = -1;
      break;
    }
    if (next == Next::Terminator) {
      if (written < size) {
        destination[written++] = '\0';
        result = 0;
      } else {
        result = 1;
      }
      break;
    }
    const int length = UTF8Length(codepoint);
    if (static_cast<size_t>(length) > size - written) {
      result = length;
      break;
    }
    EncodeUTF8(codepoint, length, destination + written);
    written += static_cast<size_t>(length);
    reader.Advance(units);
  }
  Store(bytesWritten, written);
  Store(unitsRead, reader.Read());
  return result;
}

int ConvertUTF8to16(char16_t* destination, size_t size, const char* source, ptrdiff_t sourceLength,
                    size_t* unitsWritten, size_t* bytesRead) {
  if (!destination) size = 0;
  UTF8Reader reader(source, sourceLength);
  size_t written = 0;
  int result;
  for (;;) {
    written += reader.CopyASCII(destination + written, size - written);
    uint32_t codepoint = 0;
    int bytes = 0;
    const Next next = reader.Peek(codepoint, bytes);
    if (next == Next::Exhausted) {
      result = -1;
      break;
    }
    if (next == Next::Cut) {
      result = -bytes;
      break;
    }
    if (written >= size) {
      result = 1;
      break;
    }
    if (next == Next::Terminator) {
      destination[written++] = 0;
      result = 0;
      break;
    }
    if (codepoint < 0x10000) {
      destination[written++] = static_cast<char16_t>(codepoint);
    } else if (codepoint <= 0x10FFFF) {
      if (size - written < 2) {
        result = 1;
        break;
      }
      codepoint -= 0x10000;
      destination[written++] = static_cast<char16_t>(0xD800 + (codepoint >> 10));
      destination[written++] = static_cast<char16_t>(0xDC00 + (codepoint & 0x3FF));
    } else {
      destination[written++] = static_cast<char16_t>(kReplacement);
    }
    reader.Advance(bytes);
  }
  Store(unitsWritten, written);
  Store(bytesRead, reader.Read());
  return result;
}

ptrdiff_t ConvertUTF16to8Len(const char16_t* source, ptrdiff_t sourceLength, size_t* unitsRead) {
  if (!source || sourceLength == 0) {
    Store(unitsRead, 0);
    return -1;
  }
  UTF16Reader reader(source, sourceLength);
  ptrdiff_t bytes = 0;
  for (;;) {
    uint32_t codepoint;
    size_t units;
    const Next next = reader.Peek(codepoint, units);
    if (next != Next::Character) {
      Store(unitsRead, reader.Read());
      return next == Next::Terminator ? bytes + 1 : -1;
    }
    bytes += UTF8Length(codepoint);
    reader.Advance(units);
  }
}

ptrdiff_t ConvertUTF8to16Len(const char* source, ptrdiff_t sourceLength, size_t* bytesRead) {
  if (!source || sourceLength == 0) {
    Store(bytesRead, 0);
    return -1;
  }
  UTF8Reader reader(source, sourceLength);
  ptrdiff_t units = 0;
  for (;;) {
    uint32_t codepoint = 0;
    int bytes = 0;
    const Next next = reader.Peek(codepoint, bytes);
    if (next != Next::Character) {
      Store(bytesRead, reader.Read());
      if (next == Next::Terminator) return units + 1;
      return next == Next::Cut ? -bytes : -1;
    }
    units += codepoint >= 0x10000 && codepoint <= 0x10FFFF ? 2 : 1;
    reader.Advance(bytes);
  }
}

uint32_t GetCodepointFromUTF8(const char*& text) {
  if (!text) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const int length = s_bytesFromUTF8[s[0]];
  if (length == 0) return 0;
  if (length == 1) {
    ++text;
    return s[0];
  }
  uint32_t codepoint = s[0] & (0xFFu >> (length + 1));
  bool valid = true;
  int i = 1;
  for (; i < length && s[i] != 0; ++i) {
    if (!IsContinuation(s[i])) valid = false;
    codepoint = (codepoint << 6) | (s[i] & 0x3F);
  }
  text += i;  // the declared length, or up to a NUL that cuts the sequence
  return valid && i == length ? codepoint : kReplacement;
}

GetUTF8FromCodepoint::GetUTF8FromCodepoint(uint32_t codepoint) {
  if (codepoint >= 0x80000000u) codepoint = kReplacement;
  const int length = UTF8Length(codepoint);
  EncodeUTF8(codepoint, length, m_bytes);
  m_bytes[length] = '\0';
  m_length = static_cast<size_t>(length);
}

int GetUTF8CharWidth(const char* text) {
  if (!text) return 0;
  const auto b = static_cast<unsigned char>(*text);
  if (b >= 0x01 && b <= 0x7F) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool CountUTF8Chars(const char* text, size_t limit, size_t& count) {
  count = 0;
  if (!text) return true;
  size_t at = 0;
  while (at < limit && text[at] != '\0') {
    const int width = GetUTF8CharWidth(text + at);
    if (width == 0) return false;
    for (int i = 1; i < width; ++i)
      if (at + i >= limit || !IsContinuation(static_cast<unsigned char>(text[at + i]))) return false;
    ++count;
    at += static_cast<size_t>(width);
  }
  return true;
}

namespace {

// The bytes of the character at text for shortening: a well-formed sequence
// of 1 to 4 bytes, or else the single byte, so that malformed text still
// splits into characters without reading past its NUL.
size_t CharacterBytes(const char* text) {
  const int width = GetUTF8CharWidth(text);
  for (int i = 1; i < width; ++i)
    if (!IsContinuation(static_cast<unsigned char>(text[i]))) return 1;
  return width > 0 ? static_cast<size_t>(width) : 1;
}

// Appends whole characters while they and a final NUL fit; the first that
// does not fit ends all output.
class BoundedWriter {
 public:
  BoundedWriter(char* destination, size_t size) : m_out(destination), m_room(size - 1) {}

  void Put(const char* bytes, size_t count) {
    if (m_full || count > m_room - m_used) {
      m_full = true;
      return;
    }
    String::MemCopy(m_out + m_used, bytes, count);
    m_used += count;
  }
  // Up to count characters of text (which starts at a character boundary),
  // stopping at its NUL.
  void PutCharacters(const char* text, size_t count) {
    for (; count > 0 && *text != '\0'; --count) {
      const size_t bytes = CharacterBytes(text);
      Put(text, bytes);
      text += bytes;
    }
  }
  void Finish() { m_out[m_used] = '\0'; }

 private:
  char* m_out;
  size_t m_room;
  size_t m_used = 0;
  bool m_full = false;
};

}  // namespace

char* MakeUTF8EllipsisPath(const char* source, char* destination, size_t size, size_t maximum) {
  if (!source || !destination || size == 0 || maximum < 3 || size < maximum) return nullptr;
  size_t characters = 0;
  for (const char* p = source; *p != '\0'; p += CharacterBytes(p)) ++characters;

  BoundedWriter out(destination, size);
  if (characters <= maximum) {
    out.PutCharacters(source, characters);
  } else {
    const size_t keep = maximum - 3;
    const size_t head = keep > 1 ? keep / 2 : 0;
    const size_t tail = keep - head;
    const char* tailStart = source;
    for (size_t skip = characters - tail; skip > 0; --skip) tailStart += CharacterBytes(tailStart);
    out.PutCharacters(source, head);
    out.Put("...", 3);
    out.PutCharacters(tailStart, tail);
  }
  out.Finish();
  return destination;
}

}  // namespace Tarnwick::Unicode
