// System_SFile — how the archive engine reports a failure: its code in the
// engine's last-error word (one word for the whole process, read by
// `SFileGetLastError`) and its message on the calling thread's error stack
// with category 4. Messages name the function and an error name, as in
// "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE".
#pragma once

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/String.h"

#include <atomic>
#include <cstdint>

namespace System_SFile {

// The engine's codes (Tarnwick/Karvel/SFile.h).
using enum Tarnwick::Karvel::ErrorCode;

extern std::atomic<int32_t> s_lastfileerror;

// Stores the code in the engine's last-error word.
void SetLastFileError(int32_t code);
// Pushes the formatted message (at most 1023 characters) with category 4;
// the last-error word is left alone.
void PushError(int32_t code, const char* format, ...) TARNWICK_PRINTF(2, 3);
// Both: stores the code and pushes the message.
void ReportError(int32_t code, const char* format, ...) TARNWICK_PRINTF(2, 3);

}  // namespace System_SFile
