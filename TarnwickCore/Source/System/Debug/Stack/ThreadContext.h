// Register contexts of threads: an `SContext` made from the registers the
// platform reports for a stopped thread.
#pragma once

#include "Tarnwick/Debug/StackWalk.h"
#include "exceptions/Threads.h"

namespace System_Debug {

// Appends the thread's register entries ("rax" ... "r15", "rflags", "rip"
// as 64-bit values, "cs", "fs", "gs" as 16-bit ones) and sets `sp`, `fp`
// and `pc` from rsp, rbp and rip.
void FillContext(Tarnwick::Debug::SContext& context, const Platform::Exceptions::ThreadState& state);

}  // namespace System_Debug
