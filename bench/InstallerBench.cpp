// The installer's texts and command line against the C library doing the
// same job: a localised text against snprintf("%s") of that text, a size in
// the active language's units against snprintf("%.2f %s") of the same value
// and unit, and the option parser over a 22-option command line against a
// plain strncasecmp loop over the option table.
#include "BootstrapperLib/Launch/CommandLine.h"
#include "Localization/Localization.h"

#include <benchmark/benchmark.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace L = Bootstrapper::Localization;

// Exactly eight keys, because the loops pick one with `i++ & 7`: i = 9 gives index 1. Another
// count needs another way to wrap.
const char* const kKeys[] = {"Initializing", "Updating_Wait", "Err_Generic_Title", "Err_Already_Running_By_Another_User_Title",
                             "Btn_Cancel", "Installing_App", "Options_Shortcut_Header", "Err_Dir_Create_Title"};

void GetUIString_ours(benchmark::State& state) {
  // The active table is set before the loop, so choosing the language is not timed and the result
  // does not depend on which benchmark ran earlier.
  L::SetActiveTable("deDE");
  size_t i = 0;
  for (auto _ : state) {
    std::string text = L::GetUIString(kKeys[i++ & 7]);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Looks the texts up once before timing, so the loop measures only the formatted copy of strings
// that are already at hand.
void GetUIString_ref(benchmark::State& state) {
  L::SetActiveTable("deDE");
  std::vector<std::string> texts;
  for (const char* key : kKeys) texts.push_back(L::GetUIString(key));
  // snprintf writes at most 1023 characters and the terminator here; a longer text would be cut,
  // not overrun the buffer.
  char buffer[1024];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%s", texts[i++ & 7].c_str()));
    // Makes the compiler treat the buffer as read, so the writes into it cannot be discarded.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Eight sizes again, for the `& 7` index. They lie on both sides of the 1000 step (999 stays in
// the first unit, 1000 moves to the next) and reach the last unit with 45 * 10^12, which needs 64
// bits.
const int64_t kSizes[] = {999, 1500, 12'345, 123'450, 3'200'000'000, 7'654'321, 45'000'000'000'000, 1000};

void FormatBytes_ours(benchmark::State& state) {
  L::SetActiveTable("deDE");
  size_t i = 0;
  for (auto _ : state) {
    std::string text = L::FormatBytes(kSizes[i++ & 7], false);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void FormatBytes_ref(benchmark::State& state) {
  static const char* const kUnits[] = {"Byte", "KB", "MB", "GB", "TB"};
  char buffer[64];
  size_t i = 0;
  for (auto _ : state) {
    double value = static_cast<double>(kSizes[i++ & 7]);
    // Counts the divisions by 1000 and doubles as the index into kUnits; the limit of 4 keeps it
    // inside the five entries. 3,200,000,000 is divided three times, giving 3.2 and unit 3,
    // printed as "3.20 GB".
    int unit = 0;
    while (value >= 1000.0 && unit < 4) value /= 1000.0, ++unit;
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%.2f %s", value, kUnits[unit]));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A command line with each of the 22 options once, in no particular order.
std::vector<std::string> CommandLine() {
  // The first entry stands in the program name's place, as in a real argv; the reference loop
  // starts after it. The 22 in the item counts and benchmark names must follow this list.
  return {"Setup",
          "--lang=deDE",          "--session=12345678901234567890", "--vantdir=/Users/Shared/Vantor",
          "--agentdir=/a",        "--clientdir=/c",                 "--debug",
          "--patchurl=http://eu.patch.localhost:1119/patch",       "--setupdir=/s",
          "--spawned",            "--tomepath=/Volumes/Disc/Installer Tome 1.KVL",   "--agenturl=x",
          "--processpath=/Applications/Emberfall Setup.app",       "--elevated",
          "--error=0",            "--mfilurl=http://cdn.localhost/manifest",          "--latestversion=1234",
          "--fixpermissions",     "--forceupdate",                  "--migrate=/old",
          "--transport=1",        "--updatepid=4242",               "--crashdelay=0"};
}

void OptionParser_ours(benchmark::State& state) {
  const std::vector<std::string> arguments = CommandLine();
  std::vector<const char*> argv;
  // The pointers refer to the strings in `arguments`, which must stay alive and unchanged while
  // argv is used.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  for (auto _ : state) {
    // A new map for each iteration, so every pass parses into an empty one; creating and
    // destroying it is part of the measured time.
    Bootstrapper::OptionsMap map;
    Bootstrapper::FillArgVectorFromCommandLine(map, static_cast<int>(argv.size()), argv.data());
    int selected = 0;
    // Resolves each parsed key to its option number. The sum only gives the results a use, so that
    // the lookups are kept.
    for (const auto& [key, value] : map) selected += Bootstrapper::FindOption(key);
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 22);
}

// Recognises the options in place: it adds up the matching table indices and stores neither keys
// nor values.
void OptionParser_ref(benchmark::State& state) {
  const std::vector<std::string> arguments = CommandLine();
  for (auto _ : state) {
    int selected = 0;
    for (size_t a = 1; a < arguments.size(); ++a) {
      const char* argument = arguments[a].c_str();
      const char* equals = std::strchr(argument, '=');
      // The key ends before the first '=', or at the end of the argument if there is none:
      // "--lang=deDE" has a key length of 6, "--debug" of 7.
      const size_t keyLength = equals ? static_cast<size_t>(equals - argument) : std::strlen(argument);
      // Entry 0 of the table is skipped, so an argument that matches nothing adds 0 to the sum.
      for (int option = 1; option < Bootstrapper::kOptionCount; ++option) {
        const char* entry = Bootstrapper::cmdLineOptionStrings[option];
        const size_t length = std::strlen(entry);
        // Compares only the entry's length, so a key that merely begins with an entry matches too.
        // The first match in table order wins, which makes the order matter if one entry is a
        // prefix of another.
        if (keyLength >= length && strncasecmp(argument, entry, length) == 0) {
          selected += option;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 22);
}

}  // namespace

BENCHMARK(GetUIString_ours)->Name("GetUIString/ours");
BENCHMARK(GetUIString_ref)->Name("GetUIString/ref");
BENCHMARK(FormatBytes_ours)->Name("FormatBytes/ours");
BENCHMARK(FormatBytes_ref)->Name("FormatBytes/ref");
BENCHMARK(OptionParser_ours)->Name("OptionParser/ours/22");
BENCHMARK(OptionParser_ref)->Name("OptionParser/ref/22");

BENCHMARK_MAIN();
