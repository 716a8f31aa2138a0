// vdk — the service's regions: which region serves each locale.
//
// Seventeen locales have a region; every other locale (and the empty one)
// belongs to "US". Locales are compared without regard to case. Constant
// data: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdk {

extern const char* const s_defaultRegion;

std::string GetDefaultRegionForLocale(const std::string& locale);

// The hash and equality of the table's keys: upper-case characters in the
// C locale, folded with the hash-combine step (h ^= u + 0x9E3779B9 +
// (h << 6) + (h >> 2), u the character as a signed byte).
struct case_insensitive_hash {
  size_t operator()(const std::string& text) const;
};
struct case_insensitive_equal_to {
  bool operator()(const std::string& a, const std::string& b) const;
};

}  // namespace vdk
