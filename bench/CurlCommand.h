// The curl command as a benchmark's outside reference: one run of the
// program, as a shell loop would make it.
#pragma once

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace BenchSupport {

// Runs `curl -s -f -o /dev/null` with the further arguments (the URL last)
// and waits for it; true when it succeeded.
inline bool RunCurl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const char* fixed : {"curl", "-s", "-f", "-o", "/dev/null"}) argv.push_back(const_cast<char*>(fixed));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  return posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace BenchSupport
