// Kill points for crash tests: a layer of the core file stack that counts
// the operations that change files (opens, positioned and plain writes,
// size changes, flushes and deletions) and kills the process with SIGKILL
// instead of running the chosen one. Installed in a forked child, it stops
// the archive engine at an exact point of a change, with everything written
// before that point in the file (as a killed process leaves it). The chosen
// operation is cut in one of three ways: not run at all, torn (a write puts
// the first half of its bytes down), or run whole with the kill right after
// it, which reaches the moment after a run's last operation too.
//
// The counter is atomic because the engine may reach the file layer from
// several threads; the operations that change files run in one order on the
// thread of the change, so the same run reaches the same point every time.
#pragma once

#include "System/File/FileStack.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace KarvelTest::KillPoints {

enum class Cut : uint8_t { kBefore, kTorn, kAfter };

struct State {
  std::atomic<int64_t> count{0};
  int64_t killAt = -1;  // the 1-based operation the kill comes at; -1: none
  Cut cut = Cut::kBefore;
};

inline State& Current() {
  static State state;
  return state;
}

inline bool CountAndMaybeKill(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  using namespace System_File::Stacked;
  State& state = Current();
  if (++state.count != state.killAt) return PassDown(self, parms);
  if (state.cut == Cut::kAfter) {
    PassDown(self, parms);
  } else if (state.cut == Cut::kTorn && (parms->op == kOpWriteP || parms->op == kOpWrite) && parms->count > 1) {
    FileParms half = *parms;
    half.count = parms->count / 2;
    PassDown(self, &half);
  }
  kill(getpid(), SIGKILL);
  return false;
}

inline const Tarnwick::File::FileSystem::Functions& Table() {
  using namespace System_File::Stacked;
  static const Tarnwick::File::FileSystem::Functions table = [] {
    Tarnwick::File::FileSystem::Functions t{};
    for (uint32_t op : {kOpOpen, kOpWrite, kOpWriteP, kOpSetEOF, kOpFlush, kOpUnlink})
      t.slots[SlotOf(op)] = &CountAndMaybeKill;
    return t;
  }();
  return table;
}

// Counts from 0 and kills at operation `killAt` (-1: never). For a child
// process: the layer stays for the rest of its life.
inline void Install(int64_t killAt, Cut cut = Cut::kBefore) {
  State& state = Current();
  state.count = 0;
  state.killAt = killAt;
  state.cut = cut;
  // The first file operation of a process replaces its lazy stack with the
  // live one; the layer goes on top of the live one.
  Tarnwick::File::Exists("/");
  System_File::Stacked::Push(&Table());
}

// The operations counted since `Install`.
inline int64_t Count() { return Current().count.load(); }

}  // namespace KarvelTest::KillPoints
