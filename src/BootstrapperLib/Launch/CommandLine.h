// The installer's command line and control file.
//
// Options are "--key" or "--key=value" (an elevated restart may receive all
// of them as one argument beginning with "--elevated --"). Keys and values
// are kept as written, trimmed of white space and double quotes, in a map
// ordered by key. A key selects the first of the 22 entries of the option
// table that it begins with, compared without regard to case over the
// entry's length ("--LANG" and "--language" both select "--lang"); a key
// that selects none is handed on to the desktop client.
//
// The control file lies beside the application: the process path cut
// before its extension, plus ".DEBUG" ("Name.app" → "Name.DEBUG"). Each of
// its lines is an option without its dashes ("patchurl=x"); the command
// line wins over it. A missing, empty, unreadable or oversized file (over
// 1 MiB) is ignored.
//
// Free functions over plain values; callable from any thread.
#pragma once

#include <map>
#include <string>

namespace Bootstrapper {

using OptionsMap = std::map<std::string, std::string>;

enum commandLineOptionEnum : int {
  kOptionInvalid = 0,  // never matches
  kOptionAgentDir,
  kOptionVantDir,
  kOptionClientDir,
  kOptionDebug,
  kOptionPatchURL,
  kOptionSetupDir,
  kOptionSpawned,
  kOptionTomePath,
  kOptionAgentURL,
  kOptionProcessPath,
  kOptionElevated,
  kOptionError,
  kOptionMfilURL,
  kOptionLatestVersion,
  kOptionFixPermissions,
  kOptionForceUpdate,
  kOptionMigrate,
  kOptionTransport,
  kOptionLang,
  kOptionUpdatePid,
  kOptionCrashDelay,
  kOptionSession,
  kOptionCount,
};

// The keys of the table, by entry ("" for kOptionInvalid).
extern const char* const cmdLineOptionStrings[kOptionCount];

// The entry the key selects, kOptionInvalid when none.
commandLineOptionEnum FindOption(const std::string& key);

// Space, form feed, line feed, carriage return, tab, vertical tab and the
// double quote.
extern const char* const whiteSpaces;
std::string trim(const std::string& text, const char* set = whiteSpaces);
std::string trimLeft(const std::string& text, const char* set = whiteSpaces);
std::string trimRight(const std::string& text, const char* set = whiteSpaces);

// Splits "key=value" at the first "=" (no "=": the whole is the key and the
// value is empty), trims both and stores them when `overwrite` is true or
// the key is new.
void SetArgument(const std::string& argument, OptionsMap& map, bool overwrite);
// Cuts the text at every "--" into options of at least three characters
// (so a value holding "--" is cut there) and stores each, overwriting.
void ParseCommandLine(const std::string& text, OptionsMap& map);
// The program's arguments after its name: the single-argument elevated
// form through `ParseCommandLine`, else each through `SetArgument`.
void FillArgVectorFromCommandLine(OptionsMap& map, int argc, const char* const* argv);

// The path of the control file of the application at the process path.
std::string GetControlFilePath(const std::string& processPath);
// Its text without a leading byte-order mark; "" when there is no readable,
// non-empty file.
std::string GetControlFileContents(const std::string& processPath);
// Its lines as options, each stored only when its key is new.
void FillArgVectorFromControlFile(OptionsMap& map, const std::string& processPath);
// The same over a control file's text.
void FillArgVectorFromControlText(OptionsMap& map, const std::string& contents);

}  // namespace Bootstrapper
