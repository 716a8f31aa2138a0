// Version::Quad — a four-part version number (major, minor, third, build).
//
// A plain value of four signed 32-bit parts. The value whose four parts are
// all -1 is the invalid version (`k_invalid`); a default-constructed quad is
// that value and every failed parse yields it. Quads order part by part from
// the major part on, as signed numbers, so 1.2.3.4 comes before 1.10.0.0.
//
// Texts are read as "%d.%d.%d.%d" is by the standard formatted input: each
// number may be preceded by white space and a sign, the points must follow
// the numbers directly, and whatever follows the fourth number is ignored.
// Unlike that function a number too large for 32 bits is not converted
// (the scan stops there) instead of being undefined.
//
// Nothing here fails loudly or keeps state; quads are not shared between
// threads (`k_invalid` is constant).
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>

namespace Version {

// Scans up to four numbers of "%d.%d.%d.%d" from the text into `parts`,
// storing each as it is converted (parts not reached keep their values), and
// returns how many were converted: 0 for a null or empty text.
int ScanVersionNumbers(const char* text, int32_t parts[4]);

class Quad {
 public:
  // All four parts -1.
  static const Quad k_invalid;

  Quad() : m_parts{-1, -1, -1, -1} {}
  Quad(int32_t major, int32_t minor, int32_t third, int32_t build) : m_parts{major, minor, third, build} {}
  explicit Quad(const int32_t parts[4]) : m_parts{parts[0], parts[1], parts[2], parts[3]} {}
  Quad(const Quad&) = default;
  Quad& operator=(const Quad&) = default;

  // The four numbers of the text when exactly four are converted and none
  // is negative; otherwise (also for a null or empty text) `k_invalid`.
  static Quad Parse(const char* text);
  static Quad Parse(const Tarnwick::string& text) { return Parse(text.c_str()); }

  // -1, 0 or 1 as a is before, equal to or after b.
  static int Compare(const Quad& a, const Quad& b);

  // All four parts are 0 or greater.
  bool IsOK() const;
  // Sets all four parts to the value; returns 4.
  int Clear(int32_t value);
  // Copies the parts into the array and returns it; null for null.
  int32_t* ToArray(int32_t parts[4]) const;
  // "%d.%d.%d.%d": the invalid quad reads -1.-1.-1.-1.
  Tarnwick::string String() const;

  // The part of index 0 to 3 (no range check).
  int32_t operator[](int index) const { return m_parts[index]; }
  int32_t& operator[](int index) { return m_parts[index]; }

  friend bool operator==(const Quad& a, const Quad& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const Quad& a, const Quad& b) { return Compare(a, b) != 0; }
  friend bool operator<(const Quad& a, const Quad& b) { return Compare(a, b) < 0; }
  friend bool operator>(const Quad& a, const Quad& b) { return Compare(a, b) > 0; }
  friend bool operator<=(const Quad& a, const Quad& b) { return Compare(a, b) <= 0; }
  friend bool operator>=(const Quad& a, const Quad& b) { return Compare(a, b) >= 0; }

 private:
  int32_t m_parts[4];
};

}  // namespace Version
