// The demangler process: "/usr/bin/c++filt" kept running under a
// pseudo-terminal and asked one name per line. Started on the first name
// to demangle, restarted after a failed exchange; a program that cannot be
// run leaves names as they are and is tried again on the next name.
//
// Everything runs under the symbol lock (SymbolCache.h).
#pragma once

#include "System/Debug/Symbols/SymbolCache.h"

#include <sys/types.h>

#include <cstddef>

namespace System_StackCrawl {

inline constexpr const char* kDemanglerPath = "/usr/bin/c++filt";

// The master descriptor of a pseudo-terminal running the program with up
// to four arguments (a null one ends the list), echo and output newline
// translation off; -1 when the program does not exist or the fork failed.
// `child`, when given, receives the program's process id.
int CreatePseudoTTY(const char* path, const char* argument1, const char* argument2, const char* argument3,
                    const char* argument4, pid_t* child = nullptr);
// Writes the whole text in one call; false on a short or failed write.
bool WriteLine(int descriptor, const char* text);
// Reads one line (at most size − 2 bytes) of a peer that answers a line per
// request, stopping at its newline or a NUL; the buffer always
// ends with "\n" and a terminator. False when the read fails or no byte
// comes for `kReadTimeoutMs`.
inline constexpr int kReadTimeoutMs = 5000;
bool ReadLine(int descriptor, char* buffer, size_t size);

// Demangles the name in place through the demangler (cut to `size`); false,
// leaving it as it is, when no demangler answers.
bool DemangleThroughFilter(char* name, size_t size) TW_REQUIRES(s_getSymbolMutex);
// Ends the demangler.
void StopDemangler() TW_REQUIRES(s_getSymbolMutex);
// The program to run in place of c++filt (null: c++filt), for tests.
void SetDemanglerPath(const char* path) TW_REQUIRES(s_getSymbolMutex);
// Whether a demangler runs now.
bool DemanglerRunning() TW_REQUIRES(s_getSymbolMutex);

}  // namespace System_StackCrawl
