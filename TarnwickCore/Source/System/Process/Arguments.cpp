// The process's own argument list, and reading a descriptor whole.
#include "Tarnwick/Process.h"

#include "System/Process/SystemProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace System_Process {

bool ReadToEnd(int descriptor, std::string& text, size_t limit) {
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got > 0) {
      if (static_cast<size_t>(got) > limit - text.size()) return false;
      text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace System_Process

namespace Tarnwick::Process {

int envArgc = 0;
const char** envArgv = nullptr;

namespace {

// The arguments as the system keeps them: NUL-terminated, the program first.
std::string ReadCommandLine() {
  std::string text;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  System_Process::ReadToEnd(fd, text);  // what came before a failure is still the start of the list
  ::close(fd);
  return text;
}

}  // namespace

Arguments::Arguments() {
  std::vector<size_t> offsets;
  auto append = [&](std::string_view argument) {
    offsets.push_back(storage.size());
    storage.insert(storage.end(), argument.begin(), argument.end());
    storage.push_back('\0');
  };
  // The system's process-serial-number argument is not the program's.
  const std::string commandLine = ReadCommandLine();
  for (size_t at = 0; at < commandLine.size();) {
    size_t end = commandLine.find('\0', at);
    if (end == std::string::npos) end = commandLine.size();
    const std::string_view argument(commandLine.data() + at, end - at);
    if (argument.substr(0, 5) != "-psn_") append(argument);
    at = end + 1;
  }
  // Launched without arguments: the parent may have handed them over.
  if (!System_ArgumentPassing::LSOpenApplication_.load()) {
    const Tarnwick::string extra = System_ArgumentPassing::GetExtraArguments();
    std::string_view rest(extra.data(), extra.size());
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!piece.empty() && piece.substr(0, 5) != "-psn_") append(piece);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  argv.reserve(offsets.size());
  for (const size_t offset : offsets) argv.push_back(storage.data() + offset);
}

void Arguments::AddArguments(int count, const char** arguments) {
  envArgc = count;
  envArgv = arguments;
}

}  // namespace Tarnwick::Process
