// Tarnwick::Karvel diagnostics — where the archive engine's lines for people
// go: the "*** " lines of a commit or table writer that fails, what a table
// load finds wrong with an archive, and the warnings of file creation and
// copying.
//
// By default every line goes to the standard error stream. A program or a
// test may hand the engine a sink of its own instead, and null to go back to
// the standard error stream. A line is whole and ends with a line feed; the
// control bytes of the names in it (names come from archives, which anyone
// may make) show as \xNN, so no archive can drive the terminal of whoever
// reads the lines.
//
// Threads: lines come from whichever thread meets the problem. The sink is
// called with one line at a time, under a lock that `SetDiagnosticSink`
// takes too, so a sink is never called after it has been replaced. A sink
// must not set a sink itself.
#pragma once

namespace Tarnwick::Karvel {

using DiagnosticSink = void (*)(void* context, const char* line);

// Sends every later line to `sink` with `context`; a null sink sends them
// to the standard error stream again.
void SetDiagnosticSink(DiagnosticSink sink, void* context);

}  // namespace Tarnwick::Karvel
