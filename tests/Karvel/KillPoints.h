// Kill points for crash tests: a layer of the core file stack that counts
// the operations that change files (opens, positioned and plain writes,
// size changes, flushes and deletions) and kills the process with SIGKILL
// instead of running the chosen one. Installed in a forked child, it stops
// the archive engine at an exact point of a change, with everything written
// before that point in the file (as a killed process leaves it), and with
// nothing of the point itself; a torn point writes the first half of its
// bytes first.
#pragma once

#include "System/File/FileStack.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace KarvelTest::KillPoints {

struct State {
  std::atomic<int64_t> count{0};
  int64_t killAt = -1;  // the 1-based operation not to run; -1: none
  bool torn = false;
};

inline State& Current() {
  static State state;
  return state;
}

inline bool Count(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  using namespace System_File::Stacked;
  State& state = Current();
  if (++state.count == state.killAt) {
    if (state.torn && (parms->op == kOpWriteP || parms->op == kOpWrite) && parms->count > 1) {
      FileParms half = *parms;
      half.count = parms->count / 2;
      PassDown(self, &half);
    }
    kill(getpid(), SIGKILL);
  }
  return PassDown(self, parms);
}

inline const Tarnwick::File::FileSystem::Functions& Table() {
  using namespace System_File::Stacked;
  static const Tarnwick::File::FileSystem::Functions table = [] {
    Tarnwick::File::FileSystem::Functions t{};
    for (uint32_t op : {kOpOpen, kOpWrite, kOpWriteP, kOpSetEOF, kOpFlush, kOpUnlink}) t.slots[SlotOf(op)] = &Count;
    return t;
  }();
  return table;
}

// Counts from 0 again and kills before operation `killAt` (-1: never).
inline void Install(int64_t killAt, bool torn = false) {
  State& state = Current();
  state.count = 0;
  state.killAt = killAt;
  state.torn = torn;
  System_File::Stacked::Push(&Table());
}

// Removes the layer again (for a counting run in this process).
inline void Remove() { System_File::Stacked::Pop(&Table()); }

inline int64_t Count() { return Current().count.load(); }

}  // namespace KarvelTest::KillPoints
