// A small program the process tests launch, alone or copied into a test
// bundle. Its first argument says what to do; started without arguments it
// takes the ones its parent handed over in a file.
//   report <file>             write its process path, process directory and
//                             arguments (one per line) to the file
//   exit <code>               end with the code
//   sleep <ms>                sleep, then end with 0
//   output <bytes>            write that many bytes to standard output
#include "Tarnwick/Process.h"

#include "System/Process/SystemProcess.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Process = Tarnwick::Process;

int main(int argc, char** /*argv: read through Arguments*/) {
  // Started bare: the arguments were handed over by the parent.
  if (argc < 2) System_ArgumentPassing::LSOpenApplication_ = nullptr;
  Process::Arguments arguments;
  const std::vector<std::string> args(arguments.Argv(), arguments.Argv() + arguments.Argc());
  if (args.size() < 3) return 64;
  const std::string& mode = args[1];
  if (mode == "report") {
    char path[Process::kPathSize] = "", directory[Process::kPathSize] = "";
    Process::GetProcessPath(path, sizeof path);
    Process::GetProcessDirectory(directory, sizeof directory);
    std::string report = std::string(path) + "\n" + directory + "\n";
    for (const std::string& argument : args) report += argument + "\n";
    // Written under a temporary name and renamed, so a reader sees all or nothing.
    const std::string temporary = args[2] + ".part";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return 65;
    std::fputs(report.c_str(), file);
    std::fclose(file);
    return std::rename(temporary.c_str(), args[2].c_str()) == 0 ? 0 : 66;
  }
  if (mode == "exit") return std::atoi(args[2].c_str());
  if (mode == "sleep") {
    Process::Sleep(static_cast<uint32_t>(std::atoi(args[2].c_str())));
    return 0;
  }
  if (mode == "output") {
    const std::string block(4096, 'x');
    for (long left = std::atol(args[2].c_str()); left > 0; left -= 4096)
      if (::write(STDOUT_FILENO, block.data(), left < 4096 ? static_cast<size_t>(left) : 4096) < 0) return 67;
    return 0;
  }
  return 64;
}
