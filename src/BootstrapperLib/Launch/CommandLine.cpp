// Parsing of the command line and of the control file.
#include "BootstrapperLib/Launch/CommandLine.h"

#include "BootstrapperLib/Paths.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <string_view>

namespace Bootstrapper {
namespace {

// Turns command-line arguments and control-file lines into one map of options. Both sources end in
// SetArgument, which splits a text at "=", trims both halves and stores them; its overwrite flag
// decides which source wins, so the command line must be read into the map before the control
// file. Keys stay as written, and FindOption maps them to table entries later, when a caller asks.
constexpr const char* kElevatedForm = "--elevated --";
// Also keeps the size within int32_t, to which GetControlFileContents casts it for the read.
constexpr int64_t kMaxControlFileSize = 1 << 20;

}  // namespace

// The order must match commandLineOptionEnum, since FindOption casts the index to the enum:
// "--lang" stands at index 19, the value of kOptionLang. A string left out at the end would leave
// a null pointer for strlen below.
const char* const cmdLineOptionStrings[kOptionCount] = {
    "",           "--agentdir",      "--vantdir",       "--clientdir",  "--debug",      "--patchurl",
    "--setupdir", "--spawned",       "--tomepath",      "--agenturl",   "--processpath", "--elevated",
    "--error",    "--mfilurl",       "--latestversion", "--fixpermissions", "--forceupdate", "--migrate",
    "--transport", "--lang",         "--updatepid",     "--crashdelay", "--session",
};

const char* const whiteSpaces = " \f\n\r\t\v\"";

namespace {

// The table's keys with their lengths, for the prefix test.
struct Entry {
  const char* key;
  size_t length;
};
const std::array<Entry, kOptionCount> kEntries = [] {
  std::array<Entry, kOptionCount> entries{};
  for (int option = 0; option < kOptionCount; ++option)
    entries[option] = {cmdLineOptionStrings[option], std::strlen(cmdLineOptionStrings[option])};
  return entries;
}();

// Only the ends are cut, so inner spaces stay: " \"a b\" " gives "a b". The result points into the
// given text and must not outlive it.
std::string_view TrimView(std::string_view text, const char* set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace

commandLineOptionEnum FindOption(const std::string& key) {
  // Starts after entry 0, whose empty string has length 0 and would match every key.
  for (int option = kOptionAgentDir; option < kOptionCount; ++option) {
    const Entry& entry = kEntries[option];
    if (key.size() >= entry.length && strncasecmp(key.c_str(), entry.key, entry.length) == 0)
      return static_cast<commandLineOptionEnum>(option);
  }
  return kOptionInvalid;
}

std::string trimLeft(const std::string& text, const char* set) {
  const size_t first = text.find_first_not_of(set);
  return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trimRight(const std::string& text, const char* set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string trim(const std::string& text, const char* set) { return std::string(TrimView(text, set)); }

void SetArgument(const std::string& argument, OptionsMap& map, bool overwrite) {
  const std::string_view whole(argument);
  const size_t equals = whole.find('=');
  // With no "=", equals is npos and substr takes the whole argument. Quotes around a whole
  // argument go too: "\"--tomepath=/a b\"" gives the key "--tomepath" and the value "/a b".
  std::string key(TrimView(whole.substr(0, equals), whiteSpaces));
  std::string_view value = equals == std::string_view::npos ? std::string_view() : TrimView(whole.substr(equals + 1), whiteSpaces);
  if (overwrite) {
    map.insert_or_assign(std::move(key), std::string(value));
  } else {
    map.try_emplace(std::move(key), value);
  }
}

void ParseCommandLine(const std::string& text, OptionsMap& map) {
  size_t start = text.find("--");
  while (start != std::string::npos) {
    // The search starts one past the current dashes, so it finds the next option and not this one.
    // In "--elevated --session=7" the first token is "--elevated ", whose trailing space
    // SetArgument trims.
    size_t end = text.find("--", start + 1);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    if (token.size() >= 3) SetArgument(token, map, true);
    start = end < text.size() ? text.find("--", end) : std::string::npos;
  }
}

void FillArgVectorFromCommandLine(OptionsMap& map, int argc, const char* const* argv) {
  // A lone "--elevated" lacks the following " --" and takes the ordinary path below, with the same
  // outcome.
  if (argc == 2 && argv[1] && std::strncmp(argv[1], kElevatedForm, std::strlen(kElevatedForm)) == 0) {
    ParseCommandLine(argv[1], map);
    return;
  }
  for (int i = 1; i < argc; ++i)
    if (argv[i]) SetArgument(argv[i], map, true);
}

std::string GetControlFilePath(const std::string& processPath) {
  return CutAtOwnExtension(processPath) + ".DEBUG";
}

std::string GetControlFileContents(const std::string& processPath) {
  const std::string path = GetControlFilePath(processPath);
  if (!Tarnwick::File::IsFile(path.c_str())) return {};
  Tarnwick::File::StreamRecord* record = nullptr;
  if (!Tarnwick::File::Open(path.c_str(), Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist, record))
    return {};
  std::string text;
  Tarnwick::File::FileInfo info;
  // A size outside the range leaves the text empty, and the file is still closed below.
  if (Tarnwick::File::GetFileInfo(record, &info) && info.size > 0 && info.size <= kMaxControlFileSize) {
    text.assign(static_cast<size_t>(info.size), '\0');
    if (!Tarnwick::File::Read(record, text.data(), 0, static_cast<int32_t>(info.size))) text.clear();
  }
  Tarnwick::File::Close(record);
  // Left in place, the mark would end up between the added dashes and the first key, which would
  // then select no table entry.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

void FillArgVectorFromControlFile(OptionsMap& map, const std::string& processPath) {
  FillArgVectorFromControlText(map, GetControlFileContents(processPath));
}

void FillArgVectorFromControlText(OptionsMap& map, const std::string& text) {
  const std::string contents = trim(text);
  size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. Empty contents get one pass, whose
  // bare "--" is too short to be stored.
  while (start <= contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    // Trimming each line also removes the carriage return of a CRLF ending.
    const std::string option = "--" + trim(contents.substr(start, end - start));
    if (option.size() >= 3) SetArgument(option, map, false);
    start = end + 1;
  }
}

}  // namespace Bootstrapper
