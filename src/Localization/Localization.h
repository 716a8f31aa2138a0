// Bootstrapper::Localization — every text the installer shows.
//
// A string table compiled into the program holds each key's text in twelve
// languages (the columns below). One language is active at a time: the
// system's preferred one at first (read from the environment, as the
// desktop's language settings give it), then whatever the launch manager
// chooses by name at start-up. `GetUIString` answers the key's text in the
// active language, or the key in braces ("{key}") when the table has no
// such key, never an empty string. A language the table has no column for
// (the system may prefer Czech, Japanese or Turkish) keeps its code and
// reads the English texts.
//
// Language codes pack their four characters into 32 bits, the first one
// most significant: enUS is 0x656E5553.
//
// Threads: the table is built once, on first use, and never changes; the
// active language is one atomic value. Every function may be called from
// any thread; changing the language while other threads read texts gives
// each reader one language or the other, never a mix within one text.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper::Localization {

using LanguageCode = uint32_t;

constexpr LanguageCode MakeLanguageCode(const char (&code)[5]) {
  return static_cast<LanguageCode>(static_cast<uint8_t>(code[0])) << 24 |
         static_cast<LanguageCode>(static_cast<uint8_t>(code[1])) << 16 |
         static_cast<LanguageCode>(static_cast<uint8_t>(code[2])) << 8 |
         static_cast<LanguageCode>(static_cast<uint8_t>(code[3]));
}

// The columns of the table, in their order.
inline constexpr LanguageCode kEnUS = MakeLanguageCode("enUS");
inline constexpr LanguageCode kDeDE = MakeLanguageCode("deDE");
inline constexpr LanguageCode kEsES = MakeLanguageCode("esES");
inline constexpr LanguageCode kEsMX = MakeLanguageCode("esMX");
inline constexpr LanguageCode kFrFR = MakeLanguageCode("frFR");
inline constexpr LanguageCode kItIT = MakeLanguageCode("itIT");
inline constexpr LanguageCode kKoKR = MakeLanguageCode("koKR");
inline constexpr LanguageCode kPlPL = MakeLanguageCode("plPL");
inline constexpr LanguageCode kPtBR = MakeLanguageCode("ptBR");
inline constexpr LanguageCode kRuRU = MakeLanguageCode("ruRU");
inline constexpr LanguageCode kZhCN = MakeLanguageCode("zhCN");
inline constexpr LanguageCode kZhTW = MakeLanguageCode("zhTW");
inline constexpr int kColumnCount = 12;
extern const LanguageCode kColumns[kColumnCount];

// Languages a system may prefer that have no column.
inline constexpr LanguageCode kCsCZ = MakeLanguageCode("csCZ");
inline constexpr LanguageCode kJaJP = MakeLanguageCode("jaJP");
inline constexpr LanguageCode kTrTR = MakeLanguageCode("trTR");

// The four characters of a code ("deDE").
std::string LanguageCodeText(LanguageCode code);

// The key's text in the active language; "{key}" when there is none (also
// for a null key, which reads as the empty key).
std::string GetUIString(const char* key);

// Chooses the active language by name: "English", "enUS" and "en_US" all
// choose enUS, and likewise for the other columns (see the table in
// Localization.cpp), compared without regard to case. Any other name, or
// null, leaves English active.
void SetActiveTable(const char* name);
LanguageCode GetActiveLanguageCode();

// The language the system prefers: the first of the environment's
// preferences (LANGUAGE, then LC_ALL, LC_MESSAGES and LANG) that the
// program has a localisation for, enUS when none.
LanguageCode GetSystemLocale();
// Makes the system's language active.
void SetDefaultTable();

// A byte count in the active language's units (decimal: a kilobyte is 1000
// bytes) with at most three digits, "%.2f" cut: 1.50, 12.3, 123. Zero is
// "--" with `dashForZero`, else 0.00 kilobytes.
std::string FormatBytes(int64_t bytes, bool dashForZero);
// A copy with every "." turned into "," when the active language writes
// decimals with a comma.
std::string FormatPeriodsToCommas(std::string text);
// deDE, esES, frFR, itIT, plPL and ruRU write decimals with a comma.
bool UseCommaForNumericSeparator(LanguageCode code);

// Days, hours, minutes and seconds in words of the active language.
std::string TimeToString(uint32_t seconds);
// The key's text used as a printf format, cut to 1023 characters.
std::string Format(const char* key, ...);

}  // namespace Bootstrapper::Localization
