// Frame-pointer steps over fault-safe reads.
#include "System/Debug/Stack/FrameWalker.h"

#include "Tarnwick/Debug/StackWalk.h"
#include "exceptions/Threads.h"

#include <cstring>

namespace System_StackCrawl {

bool ReadWord(uint64_t address, uint64_t& word) {
  return Platform::Exceptions::ReadMemory(address, &word, sizeof word);
}

}  // namespace System_StackCrawl

namespace Tarnwick::Debug {

bool StackWindow::Read(uint64_t address, void* buffer, size_t length) {
  if (m_valid && address >= m_base && address - m_base + length <= kSize) {
    std::memcpy(buffer, m_bytes + (address - m_base), length);
    return true;
  }
  const uint64_t base = address & ~(kSize - 1);
  if (address - base + length <= kSize && Platform::Exceptions::ReadMemory(base, m_bytes, kSize)) {
    m_base = base;
    m_valid = true;
    std::memcpy(buffer, m_bytes + (address - base), length);
    return true;
  }
  return Platform::Exceptions::ReadMemory(address, buffer, length);
}

}  // namespace Tarnwick::Debug

namespace System_StackCrawl {

bool NextFrame(const Frame& current, Frame& next, bool crossSignalFrames, StackWindow* window) {
  if (crossSignalFrames && Platform::Exceptions::IsSignalTrampoline(current.pc)) {
    // The trampoline's frame: its return address slot is `sp`, the
    // interrupted registers lie above it.
    Frame interrupted{};
    if (!Platform::Exceptions::ReadSignalFrame(current.sp, interrupted.pc, interrupted.sp, interrupted.fp))
      return false;
    next = interrupted;
    return true;
  }
  uint64_t pair[2];
  if (!current.fp) return false;
  if (!(window ? window->Read(current.fp, pair, sizeof pair)
               : Platform::Exceptions::ReadMemory(current.fp, pair, sizeof pair)))
    return false;
  const uint64_t savedFp = pair[0];
  // A handler returning into the trampoline may run on the alternate
  // stack, anywhere below or above the interrupted one: no rising check.
  const bool intoTrampoline = crossSignalFrames && Platform::Exceptions::IsSignalTrampoline(pair[1]);
  if (!intoTrampoline && (savedFp % 8 != 0 || savedFp <= current.fp)) return false;
  next.pc = pair[1];
  next.sp = current.fp + 8;
  next.fp = savedFp;
  return true;
}

}  // namespace System_StackCrawl

namespace Tarnwick::Debug {

bool NextStackFrame(const StackFrame& current, StackFrame& next, bool crossSignalFrames, StackWindow* window) {
  System_StackCrawl::Frame out{};
  if (!System_StackCrawl::NextFrame({current.pc, current.fp, current.sp}, out, crossSignalFrames, window)) return false;
  next = StackFrame{out.pc, out.fp, out.sp};
  return true;
}

}  // namespace Tarnwick::Debug
