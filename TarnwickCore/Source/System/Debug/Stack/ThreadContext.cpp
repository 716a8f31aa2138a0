// Contexts from thread states.
#include "System/Debug/Stack/ThreadContext.h"

namespace System_Debug {

using Tarnwick::Debug::kRegister16;
using Tarnwick::Debug::kRegister64;

// Copies a stopped thread's registers into a context through one local table of name, flags and
// value, whose rows go to `AddContextRegister` in table order. Another register needs only another
// row. The context is not cleared here, so the caller decides what it already holds.
void FillContext(Tarnwick::Debug::SContext& context, const Platform::Exceptions::ThreadState& s) {
  struct Entry {
    const char* name;
    uint8_t flags;
    uint64_t value;
  };
  const uint8_t wide = kRegister64 | 1, segment = kRegister16 | 1;
  const Entry entries[] = {
      {"rax", wide, s.rax},       {"rbx", wide, s.rbx}, {"rcx", wide, s.rcx},  {"rdx", wide, s.rdx},
      {"rdi", wide, s.rdi},       {"rsi", wide, s.rsi}, {"rbp", wide, s.rbp},  {"rsp", wide, s.rsp},
      {"r8", wide, s.r8},         {"r9", wide, s.r9},   {"r10", wide, s.r10},  {"r11", wide, s.r11},
      {"r12", wide, s.r12},       {"r13", wide, s.r13}, {"r14", wide, s.r14},  {"r15", wide, s.r15},
      {"rflags", wide, s.rflags}, {"rip", wide, s.rip}, {"cs", segment, s.cs}, {"fs", segment, s.fs},
      {"gs", segment, s.gs},
  };
  for (const Entry& entry : entries) Tarnwick::Debug::AddContextRegister(context, entry.name, entry.flags, entry.value);
  // These repeat the rsp, rbp and rip rows as plain fields, so the two must come from the same
  // state.
  context.sp = s.rsp;
  context.fp = s.rbp;
  context.pc = s.rip;
}

}  // namespace System_Debug
