// The compiled-in string data of the localisation and the table built from
// it. Private to src/Localization.
#pragma once

#include "Localization/Localization.h"

#include <string_view>
#include <unordered_map>

namespace Bootstrapper::Localization::detail {

// One record per key: thirteen NUL-terminated UTF-8 texts laid one after
// the other, the key and then its text in each column; the list ends with
// an empty record.
extern const char* const s_StringData[];

// One map from key to text per column, built from `s_StringData` on first
// use and kept for the process.
struct LocalizationTable {
  using Map = std::unordered_map<std::string_view, std::string_view>;
  Map columns[kColumnCount];
};
const LocalizationTable& Table();

}  // namespace Bootstrapper::Localization::detail
