// Fault points for crash and failure tests: a layer of the core file stack
// that counts the operations that change files (opens, positioned and plain
// writes, size changes, flushes and deletions) and does something else at
// the chosen one.
//
// Killing: installed in a forked child, the layer kills the process with
// SIGKILL there, stopping the archive engine at an exact point of a change
// with everything written before that point in the file (as a killed process
// leaves it). The chosen operation is cut in one of three ways: not run at
// all, torn (a write puts the first half of its bytes down), or run whole
// with the kill right after it, which reaches the moment after a run's last
// operation too.
//
// Failing: the chosen operation fails, with the file layer's "no space left"
// error, as it would on a full disk; every other one runs. The layer is put
// on the stack for a scope (`Failing`).
//
// The counter is atomic because the engine may reach the file layer from
// several threads; the operations that change files run in one order on the
// thread of the change, so the same run reaches the same point every time.
#pragma once

#include "System/File/FileStack.h"

#include "Tarnwick/File.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace KarvelTest::FaultPoints {

enum class Cut : uint8_t { kBefore, kTorn, kAfter, kFail };

struct State {
  std::atomic<int64_t> count{0};
  int64_t killAt = -1;  // the 1-based operation the kill comes at; -1: none
  Cut cut = Cut::kBefore;
};

inline State& Current() {
  static State state;
  return state;
}

inline bool CountAndCut(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  using namespace System_File::Stacked;
  State& state = Current();
  if (++state.count != state.killAt) return PassDown(self, parms);
  if (state.cut == Cut::kFail) {
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorNoSpace);
    return false;
  }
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

// The layer over the given operations.
template <uint32_t... kOps>
const Tarnwick::File::FileSystem::Functions& TableOf() {
  static const Tarnwick::File::FileSystem::Functions table = [] {
    Tarnwick::File::FileSystem::Functions t{};
    for (uint32_t op : {kOps...}) t.slots[System_File::Stacked::SlotOf(op)] = &CountAndCut;
    return t;
  }();
  return table;
}

// The operations that change a file's bytes or size.
inline const Tarnwick::File::FileSystem::Functions& Writes() {
  using namespace System_File::Stacked;
  return TableOf<kOpWrite, kOpWriteP, kOpSetEOF, kOpFlush>();
}

// Every operation that changes files.
inline const Tarnwick::File::FileSystem::Functions& Table() {
  using namespace System_File::Stacked;
  return TableOf<kOpOpen, kOpWrite, kOpWriteP, kOpSetEOF, kOpFlush, kOpUnlink>();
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

// While in scope: counts the writes, size changes and flushes from 0 and
// fails write `failAt` (-1: none).
class Failing {
 public:
  explicit Failing(int64_t failAt) {
    State& state = Current();
    state.count = 0;
    state.killAt = failAt;
    state.cut = Cut::kFail;
    Tarnwick::File::Exists("/");  // the live stack, as in `Install`
    System_File::Stacked::Push(&Writes());
  }
  ~Failing() { System_File::Stacked::Pop(&Writes()); }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

}  // namespace KarvelTest::FaultPoints
