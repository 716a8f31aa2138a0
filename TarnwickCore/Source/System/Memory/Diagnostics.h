// Diagnostic output of the memory services; internal to the core library.
#pragma once

#include "Tarnwick/String.h"

namespace System_Memory {

// Formats printf-style into 4096 bytes (longer text is cut) and writes the
// text to the standard error stream as it stands.
void MemDiag(const char* format, ...) TARNWICK_PRINTF(1, 2);

}  // namespace System_Memory
