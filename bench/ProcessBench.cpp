// Starting a child and waiting for its end: a task launch through
// Tarnwick::Process (posix_spawn, the watcher's reap through the pidfd, the
// monitor thread's wake-up) against posix_spawn and waitpid done by hand.
#include "Tarnwick/Process.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Process = Tarnwick::Process;

static void LaunchAndWait_ours(benchmark::State& state) {
  Process::LaunchParms parms;
  parms.useTask = true;
  parms.waitForExit = true;
  parms.privileges = Process::kPrivilegesNever;
  for (auto _ : state) {
    Process::LaunchHandle handle;
    if (!Process::LaunchChildProcess("/bin/true", &parms, &handle) || handle.exitCode != 0) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

static void LaunchAndWait_ref(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(LaunchAndWait_ours)->Name("LaunchAndWait/ours")->UseRealTime();
BENCHMARK(LaunchAndWait_ref)->Name("LaunchAndWait/ref")->UseRealTime();

BENCHMARK_MAIN();
