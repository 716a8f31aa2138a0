// System_SFile — writing a line of the engine's diagnostics
// (Tarnwick/Karvel/Diagnostics.h has the sink and its contract).
#pragma once

#include "Tarnwick/String.h"

namespace System_SFile {

// Formats a line (its format ends with a line feed) and hands it to the
// sink, every control byte but the last line feed shown as \xNN. Lines are
// cut at 4095 bytes before the escaping.
void Diagnose(const char* format, ...) TARNWICK_PRINTF(1, 2);

}  // namespace System_SFile
