// The locale-to-region table of the service.
#include "Personality/Regions.h"

#include <cctype>
#include <unordered_map>

namespace vdk {

// Finds the service region for a locale by looking it up in a constant hash table whose hash and
// equality both ignore letter case, and falls back to this region when the table has no entry.
const char* const s_defaultRegion = "US";

size_t case_insensitive_hash::operator()(const std::string& text) const {
  uint32_t h = 0;
  for (const char c : text) {
    const int8_t u = static_cast<int8_t>(std::toupper(static_cast<unsigned char>(c)));
    // The hash must fold case the same way as the equality below, or "enus" would land in another
    // bucket than "enUS" and not be found. The unsigned sum wraps by design; a lone "a" gives 0x41
    // + 0x9E3779B9 = 0x9E3779FA.
    h ^= static_cast<uint32_t>(static_cast<int32_t>(u)) + 0x9E3779B9u + (h << 6) + (h >> 2);
  }
  return h;
}

bool case_insensitive_equal_to::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {

using RegionMap = std::unordered_map<std::string, std::string, case_insensitive_hash, case_insensitive_equal_to>;

const RegionMap& LocaleToRegion() {
  // Built once, on the first call; C++ makes concurrent first callers wait for it.
  static const RegionMap s_localeToRegionMap = {
      {"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"deDE", "EU"}, {"esES", "EU"},
      {"frFR", "EU"}, {"ptPT", "EU"}, {"itIT", "EU"}, {"plPL", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
      {"enTW", "KR"}, {"zhTW", "KR"}, {"enCN", "CN"}, {"zhCN", "CN"}, {"enSG", "SG"},
  };
  return s_localeToRegionMap;
}

}  // namespace

std::string GetDefaultRegionForLocale(const std::string& locale) {
  const RegionMap& map = LocaleToRegion();
  const auto found = map.find(locale);
  return found != map.end() ? found->second : s_defaultRegion;
}

}  // namespace vdk
