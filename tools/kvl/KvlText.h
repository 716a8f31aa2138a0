// How kvl shows what it reports: names with their control bytes escaped,
// and counts with their nouns.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace KvlText {

// A name as it is shown: its control bytes, which a terminal would act on,
// appear as \xNN.
inline std::string Shown(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

// "1 file", "2 files": the count and the noun, which takes an "s" unless
// the count is one.
inline std::string Counted(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace KvlText
