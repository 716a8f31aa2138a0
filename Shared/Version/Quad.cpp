// Four-part version numbers: the scan of their text form, the order and the
// text they are written as.
#include "Version/Quad.h"

#include <cctype>
#include <limits>

namespace Version {

namespace {

// One "%d" conversion at `*cursor`: white space, an optional sign and at
// least one digit, the value within 32 bits. Moves the cursor past it and
// stores the value; false (cursor unchanged) when there is no such number.
bool ScanNumber(const char** cursor, int32_t& value) {
  const char* p = *cursor;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  // Accumulated as a negative number, whose range holds the most negative
  // int as well.
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  int64_t magnitude = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    magnitude = magnitude * 10 - (*p++ - '0');
    if (magnitude < kLowest) return false;
  }
  if (!negative && magnitude == kLowest) return false;
  value = static_cast<int32_t>(negative ? magnitude : -magnitude);
  *cursor = p;
  return true;
}

}  // namespace

int ScanVersionNumbers(const char* text, int32_t parts[4]) {
  if (!text) return 0;
  const char* cursor = text;
  int converted = 0;
  while (converted < 4) {
    if (converted > 0) {
      if (*cursor != '.') break;
      ++cursor;
    }
    if (!ScanNumber(&cursor, parts[converted])) break;
    ++converted;
  }
  return converted;
}

const Quad Quad::k_invalid;

Quad Quad::Parse(const char* text) {
  int32_t parts[4] = {-1, -1, -1, -1};
  if (ScanVersionNumbers(text, parts) != 4) return k_invalid;
  const Quad parsed(parts);
  return parsed.IsOK() ? parsed : k_invalid;
}

int Quad::Compare(const Quad& a, const Quad& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.m_parts[i] < b.m_parts[i]) return -1;
    if (a.m_parts[i] > b.m_parts[i]) return 1;
  }
  return 0;
}

bool Quad::IsOK() const { return m_parts[0] >= 0 && m_parts[1] >= 0 && m_parts[2] >= 0 && m_parts[3] >= 0; }

int Quad::Clear(int32_t value) {
  for (int32_t& part : m_parts) part = value;
  return 4;
}

int32_t* Quad::ToArray(int32_t parts[4]) const {
  if (!parts) return nullptr;
  for (int i = 0; i < 4; ++i) parts[i] = m_parts[i];
  return parts;
}

Tarnwick::string Quad::String() const {
  return Tarnwick::string(
      Tarnwick::String::QuickFormat<64>("%d.%d.%d.%d", m_parts[0], m_parts[1], m_parts[2], m_parts[3]));
}

}  // namespace Version
