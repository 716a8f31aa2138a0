// Version::FourCC — a four-character product or component code.
//
// Exactly four 8-bit characters; positions past a shorter code hold NUL, so
// the code "EF" is E, F, NUL, NUL. Its integer form packs the characters
// big-endian (the first in the most significant byte), and codes compare by
// that form as unsigned numbers. A code also compares with a text: it equals
// any text of at most four characters that begins with its characters up to
// its first NUL, so "EF" equals "EF" and "EFT", while "EFT" does not equal
// "EF".
//
// A plain value: nothing here fails or keeps state.
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>

namespace Version {

class FourCC {
 public:
  // All four NUL.
  FourCC() = default;
  // The first four characters of the text; NUL past its end.
  explicit FourCC(const Tarnwick::string& text) : FourCC(text.c_str()) {}
  explicit FourCC(const char* text);
  FourCC(char c0, char c1, char c2, char c3) : m_code{c0, c1, c2, c3, '\0'} {}
  FourCC(const FourCC&) = default;
  FourCC& operator=(const FourCC&) = default;

  // (c0 << 24) | (c1 << 16) | (c2 << 8) | c3. Inline: it orders every map
  // of components.
  uint32_t AsInt() const {
    return (uint32_t{static_cast<uint8_t>(m_code[0])} << 24) | (uint32_t{static_cast<uint8_t>(m_code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(m_code[2])} << 8) | uint32_t{static_cast<uint8_t>(m_code[3])};
  }
  // The non-NUL characters in order (a NUL position is skipped, not an end).
  Tarnwick::string AsString() const;

  bool operator==(const FourCC& other) const { return AsInt() == other.AsInt(); }
  bool operator!=(const FourCC& other) const { return AsInt() != other.AsInt(); }
  bool operator<(const FourCC& other) const { return AsInt() < other.AsInt(); }
  // See the top of this file; false for a null text or one longer than four.
  bool operator==(const char* text) const;
  bool operator==(const Tarnwick::string& text) const { return *this == text.c_str(); }

 private:
  // The four characters and a terminator.
  char m_code[5] = {'\0', '\0', '\0', '\0', '\0'};
};

}  // namespace Version
