// The one step of every live stack walk: from a frame to its caller's by
// the saved frame pointer.
//
// A frame is the instruction address, the frame pointer it runs under and
// the stack address of the slot that held its return address. The caller's
// frame exists when the 16 bytes at the frame pointer can be read, and the
// saved frame pointer found there is 8-byte aligned and above the current
// one (stacks grow down, so a chain that does not rise is corrupt or ends).
// With `crossSignalFrames`, a frame whose instruction address is the
// kernel's signal trampoline continues with the registers the signal
// interrupted, so a walk from inside a handler reaches the faulting code.
// Reads never fault; nothing here allocates or locks.
#pragma once

#include "Tarnwick/Debug/StackWalk.h"

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

struct Frame {
  uint64_t pc;
  uint64_t fp;
  uint64_t sp;
};

using StackWindow = Tarnwick::Debug::StackWindow;

bool NextFrame(const Frame& current, Frame& next, bool crossSignalFrames, StackWindow* window = nullptr);

// A 64-bit word of the own process's memory; false when it cannot be read.
bool ReadWord(uint64_t address, uint64_t& word);

}  // namespace System_StackCrawl
