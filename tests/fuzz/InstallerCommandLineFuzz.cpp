// The installer's command line and control file: the input is read as
// NUL-separated arguments (the first one also as the elevated single
// argument) and as a control file's text; every option found is matched
// against the option table. Nothing may crash, and every key stored must
// be trimmed.
#include "BootstrapperLib/Launch/CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments{"program"};
  size_t start = 0;
  while (start <= text.size() && arguments.size() < 64) {
    const size_t end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());

  Bootstrapper::OptionsMap map;
  Bootstrapper::FillArgVectorFromCommandLine(map, static_cast<int>(argv.size()), argv.data());
  Bootstrapper::ParseCommandLine(text, map);
  Bootstrapper::FillArgVectorFromControlText(map, text);
  for (const auto& [key, value] : map) {
    if (Bootstrapper::trim(key) != key || Bootstrapper::trim(value) != value) std::abort();
    (void)Bootstrapper::FindOption(key);
  }
  return 0;
}
