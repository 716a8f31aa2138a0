// The string table and the active language.
//
// The table is built once, on first use, from the compiled-in records; the
// maps point into those records, so nothing is copied. The active language
// is a code and a column (−1: a language without column, read from the
// English one), kept together in one atomic word so that a reader never
// sees the code of one language with the column of another.
#include "Localization/Localization.h"

#include "StringTable.h"

#include "Numeric/Numeric.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Using.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Bootstrapper::Localization {

const LanguageCode kColumns[kColumnCount] = {kEnUS, kDeDE, kEsES, kEsMX, kFrFR, kItIT,
                                             kKoKR, kPlPL, kPtBR, kRuRU, kZhCN, kZhTW};

namespace detail {

const LocalizationTable& Table() {
  static const LocalizationTable table = [] {
    // The texts outlive the program's use of the core library's strings.
    static Tarnwick::Using::ScopedUse use("Tarnwick::Using::GlobalUse");
    LocalizationTable built;
    for (const char* const* record = s_StringData; **record; ++record) {
      const char* text = *record;
      const std::string_view key(text);
      text += key.size() + 1;
      for (auto& column : built.columns) {
        const std::string_view value(text);
        column.emplace(key, value);
        text += value.size() + 1;
      }
    }
    return built;
  }();
  return table;
}

}  // namespace detail

namespace {

int ColumnOf(LanguageCode code) {
  for (int i = 0; i < kColumnCount; ++i)
    if (kColumns[i] == code) return i;
  return -1;
}

// The active language: the code in the low 32 bits, the column + 1 above
// (0: no column, the English texts).
std::atomic<uint64_t>& Active() {
  static std::atomic<uint64_t> active{[] {
    const LanguageCode code = GetSystemLocale();
    return uint64_t(ColumnOf(code) + 1) << 32 | code;
  }()};
  return active;
}

void Activate(LanguageCode code) { Active().store(uint64_t(ColumnOf(code) + 1) << 32 | code); }

const detail::LocalizationTable::Map& ActiveMap() {
  const int column = static_cast<int>(Active().load() >> 32) - 1;
  return detail::Table().columns[column < 0 ? 0 : column];
}

// The names `SetActiveTable` knows, in the order they are tried.
struct NamedLanguage {
  const char* name;
  LanguageCode code;
};
constexpr NamedLanguage kNames[] = {
    {"English", kEnUS}, {"enUS", kEnUS},  {"en_US", kEnUS}, {"Korean", kKoKR}, {"koKR", kKoKR},  {"ko_KR", kKoKR},
    {"French", kFrFR},  {"frFR", kFrFR},  {"fr_FR", kFrFR}, {"German", kDeDE}, {"deDE", kDeDE},  {"de_DE", kDeDE},
    {"Spanish", kEsES}, {"esES", kEsES},  {"es_ES", kEsES}, {"zh_TW", kZhTW},  {"zhTW", kZhTW},  {"enTW", kZhTW},
    {"zh_CN", kZhCN},   {"zhCN", kZhCN},  {"enCN", kZhCN},  {"es_MX", kEsMX},  {"esMX", kEsMX},  {"ru_RU", kRuRU},
    {"ruRU", kRuRU},    {"it_IT", kItIT}, {"itIT", kItIT},  {"pl_PL", kPlPL},  {"plPL", kPlPL},  {"pt_BR", kPtBR},
    {"ptBR", kPtBR},    {"ptPT", kPtBR},
};

// The localisations the program has, as the system names them, and the
// language each one stands for.
struct Localisation {
  const char* tag;
  LanguageCode code;
};
constexpr Localisation kLocalisations[] = {
    {"cs", kCsCZ},      {"de", kDeDE},      {"en", kEnUS},      {"fr", kFrFR},      {"it", kItIT},     {"ja", kJaJP},
    {"ko", kKoKR},      {"pl", kPlPL},      {"ru", kRuRU},      {"tr", kTrTR},      {"es-ES", kEsES},  {"es-419", kEsMX},
    {"pt", kPtBR},      {"zh-Hans", kZhCN}, {"zh-Hant", kZhTW}, {"zh", kZhTW},      {"be", kRuRU},
};

// The system's tag of one preference written the POSIX way
// ("de_DE.UTF-8", "es_MX", "zh_TW@euro"): the language, and for Spanish and
// Chinese the variant the program tells apart. Empty for "C" and "POSIX".
std::string TagOf(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  const size_t cut = locale.find_first_of("_-");
  const std::string language(locale.substr(0, cut));
  const std::string region(cut == std::string_view::npos ? std::string_view() : locale.substr(cut + 1));
  if (language == "es") return region.empty() || region == "ES" ? "es-ES" : "es-419";
  if (language == "zh") {
    if (region == "CN" || region == "SG" || region == "Hans") return "zh-Hans";
    if (region == "TW" || region == "HK" || region == "MO" || region == "Hant") return "zh-Hant";
    return "zh";
  }
  return language;
}

bool FindLocalisation(std::string_view locale, LanguageCode& code) {
  const std::string tag = TagOf(locale);
  for (const Localisation& localisation : kLocalisations) {
    if (tag == localisation.tag) {
      code = localisation.code;
      return true;
    }
  }
  return false;
}

// The key's text in the active language; false when it has none.
bool FindText(std::string_view key, std::string_view& text) {
  const auto& map = ActiveMap();
  const auto found = map.find(key);
  if (found == map.end()) return false;
  text = found->second;
  return true;
}

}  // namespace

std::string LanguageCodeText(LanguageCode code) {
  const char text[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                        static_cast<char>(code)};
  return std::string(text, 4);
}

std::string GetUIString(const char* key) {
  const std::string_view name(key ? key : "");
  std::string_view text;
  if (FindText(name, text)) return std::string(text);
  std::string missing;
  missing.reserve(name.size() + 2);
  missing += '{';
  missing += name;
  missing += '}';
  return missing;
}

void SetActiveTable(const char* name) {
  LanguageCode chosen = kEnUS;
  for (const NamedLanguage& entry : kNames) {
    if (Tarnwick::String::EqualI(name, entry.name)) {
      chosen = entry.code;
      break;
    }
  }
  Activate(chosen);
}

LanguageCode GetActiveLanguageCode() { return static_cast<LanguageCode>(Active().load()); }

LanguageCode GetSystemLocale() {
  // LANGUAGE lists preferences separated by colons; the others hold one.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      LanguageCode code;
      if (FindLocalisation(rest.substr(0, colon), code)) return code;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    LanguageCode code;
    if (FindLocalisation(value, code)) return code;
    break;  // the first one set decides, as the C library reads them
  }
  return kEnUS;
}

void SetDefaultTable() { Activate(GetSystemLocale()); }

bool UseCommaForNumericSeparator(LanguageCode code) {
  return code == kDeDE || code == kEsES || code == kFrFR || code == kItIT || code == kPlPL || code == kRuRU;
}

std::string FormatPeriodsToCommas(std::string text) {
  if (UseCommaForNumericSeparator(GetActiveLanguageCode()))
    for (char& c : text)
      if (c == '.') c = ',';
  return text;
}

std::string FormatBytes(int64_t bytes, bool dashForZero) {
  if (bytes == 0 && dashForZero) return "--";
  static const char* const kUnits[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
  size_t unit = 0;
  double value = static_cast<double>(bytes);
  if (bytes == 0) {
    unit = 1;
  } else {
    while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
      value /= 1000.0;
      ++unit;
    }
  }
  char number[16];
  Tarnwick::String::Format(number, sizeof number, "%.2f", value);
  // At most three digits: a point met after three digits ends the text, and
  // after a point the text ends with the third digit.
  int digits = 0;
  bool point = false;
  for (char* c = number; *c; ++c) {
    if (*c == '.') {
      if (digits >= 3) {
        *c = '\0';
        break;
      }
      point = true;
    } else if (*c >= '0' && *c <= '9' && ++digits == 3 && point) {
      c[1] = '\0';
      break;
    }
  }
  if (UseCommaForNumericSeparator(GetActiveLanguageCode()))
    for (char* c = number; *c; ++c)
      if (*c == '.') *c = ',';
  std::string_view unitText;
  if (!FindText(kUnits[unit], unitText)) return number;
  // The unit texts are the table's, one "%s" each.
  char format[128];
  Tarnwick::String::Copy(format, std::string(unitText).c_str(), sizeof format);
  char text[256];
  Tarnwick::String::Format(text, sizeof text, format, number);
  return text;
}

std::string TimeToString(uint32_t seconds) {
  const uint32_t days = seconds / 86400, dayRest = seconds % 86400;
  const uint32_t hours = dayRest / 3600, hourRest = dayRest % 3600;
  const uint32_t minutes = hourRest / 60, rest = hourRest % 60;
  std::string text;
  auto add = [&text](uint32_t value, const char* unit, const char* format) {
    char part[256];
    Tarnwick::String::Format(part, sizeof part, format, Numeric::IntToString(value).c_str(), GetUIString(unit).c_str());
    text += part;
  };
  if (seconds >= 86400) add(days, seconds >= 172800 ? "Days" : "Day", "%s %s ");
  if (dayRest >= 3600 || seconds >= 86400) add(hours, dayRest >= 7200 ? "Hours" : "Hour", "%s %s ");
  if (dayRest >= 3600 || hourRest >= 60 || seconds >= 86400) add(minutes, hourRest >= 120 ? "Minutes" : "Minute", "%s %s ");
  if (rest != 0) add(rest, "Seconds", "%s %s");
  return text;
}

std::string Format(const char* key, ...) {
  const std::string format = GetUIString(key);
  char text[1024];
  va_list arguments;
  va_start(arguments, key);
  Tarnwick::String::VFormat(text, sizeof text, format.c_str(), arguments);
  va_end(arguments);
  return text;
}

}  // namespace Bootstrapper::Localization
