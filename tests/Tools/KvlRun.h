// Running the built kvl program (KVL_TOOL) as its users do, its output
// streams kept in files of a scratch folder.
#pragma once

#include "Support/Files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace KvlTestSupport {

struct Result {
  int status = -1;  // the exit code; -1 when kvl did not run or exit
  std::string out;
  std::string err;
};

// Runs kvl with the arguments, its output kept in files of `scratch`.
inline Result Kvl(const TestSupport::TempDir& scratch, const std::vector<std::string>& args) {
  std::vector<std::string> words = {KVL_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out = scratch / "kvl.out", err = scratch / "kvl.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Result result;
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = TestSupport::ReadFile(out);
  result.err = TestSupport::ReadFile(err);
  return result;
}

}  // namespace KvlTestSupport
