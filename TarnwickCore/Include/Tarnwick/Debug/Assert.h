// Tarnwick::Debug — assertions and debug output.
//
// `Assert` and `VAssert` hand a failed check to one replaceable callback
// (`SetAssertHandler`; null turns assertions off). Only one assertion is
// reported at a time in the whole process: one raised while another is
// being reported, from inside the callback or on any other thread, is
// dropped without output.
//
// The default callback writes one line
//   "YYYY/MM/DD hh:mm:ss  <file>(<line>) : Assertion failed: <expression>  \"<message>\"\n"
// (UTC) to standard error and appends it to "Assert.log" in the folder
// "Errors" of the process directory (created 0755 when missing; the log is
// created 0644 and never written through a link), breaks into an attached
// debugger and ends the process with `abort` unless assertions are set to
// continue. A log that cannot be written is skipped silently.
//
// The canonical base table shortens file names in assertion lines: a base
// added with `AddCanonicalBase` is cut from the front of every path under
// it. Bases are meant to be added at start-up; the table is not locked and
// holds 1024 bytes of them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Tarnwick/String.h"

namespace Tarnwick::Debug {

using AssertCallback = void (*)(const char* expression, const char* message, const char* file, uint32_t line);

void Assert(const char* expression, const char* file, uint32_t line);
void VAssert(const char* expression, const char* message, const char* file, uint32_t line);
void SetAssertHandler(AssertCallback callback);
void DefaultCallback(const char* expression, const char* message, const char* file, uint32_t line);
// Whether the default callback returns instead of ending the process
// (false at start).
void SetAssertContinues(bool continues);

// Writes the text (null: nothing) unchanged to standard error, breaks into
// a debugger and aborts.
[[noreturn]] void Fatal(const char* text);
// Stops in an attached debugger; nothing without one.
void BreakToDebugger();
// Always false.
bool AmIBeingDebugged();
// Writes the text (null: nothing) unchanged to standard error.
void DiagOut(const char* text);
// Writes the text and a newline to standard output when the process was
// launched under a debugger, which it never is: writes nothing.
void DebugOut(const char* text);
// Formats into 4096 bytes (longer output is cut) and passes the text on.
void VOut(void (*output)(const char* text), const char* format, va_list arguments);

void AddCanonicalBase(const char* name, const char* path);
char* CanonicalStr(const char* path, char* out, size_t size);

}  // namespace Tarnwick::Debug
