// Running the built kvl program (KVL_TOOL) as its users do, its output
// streams kept in files of a scratch folder, and comparing the files it
// leaves with `cmp`.
#pragma once

#include "Support/Files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace KvlTestSupport {

struct Result {
  int status = -1;  // the exit code; -1 when the program did not run or exit
  std::string out;
  std::string err;
};

// Runs a program with the arguments (argv[0] is the program), its output
// kept in files of `scratch`.
inline Result Run(const TestSupport::TempDir& scratch, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out = scratch / "run.out", err = scratch / "run.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Result result;
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = TestSupport::ReadFile(out);
  result.err = TestSupport::ReadFile(err);
  return result;
}

// Runs kvl with the arguments.
inline Result Kvl(const TestSupport::TempDir& scratch, const std::vector<std::string>& args) {
  std::vector<std::string> words = {KVL_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  return Run(scratch, std::move(words));
}

// Runs kvl with no file allowed to grow beyond `limit` bytes: a write past
// it fails (the signal it would raise is ignored), as on a full disk. The
// limit and the ignored signal are inherited by the tool's process.
inline Result KvlWithFileSizeLimit(const TestSupport::TempDir& scratch, rlim_t limit,
                                   const std::vector<std::string>& args) {
  rlimit saved{};
  if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return {};
  rlimit limited = saved;
  limited.rlim_cur = limit;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  Result result;
  if (setrlimit(RLIMIT_FSIZE, &limited) == 0) result = Kvl(scratch, args);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  return result;
}

// Whether `cmp` finds the two files byte for byte the same.
inline bool SameBytes(const TestSupport::TempDir& scratch, const std::string& a, const std::string& b) {
  return Run(scratch, {"cmp", a, b}).status == 0;
}

}  // namespace KvlTestSupport
