// Tarnwick::Debug::Kernel — the thin platform layer of the crash machinery.
//
// Each routine does one system call's worth of work and may be called while
// the process's other threads are suspended: none takes a lock of the
// library. Texts are written into the caller's buffers and cut to their
// sizes (terminator included).
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Tarnwick/String.h"

namespace Tarnwick::Debug::Kernel {

int snprintf(char* buffer, size_t size, const char* format, ...) TARNWICK_PRINTF(3, 4);
int vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);

// Writes the bytes (all of them, across short writes); `written` receives
// the count written. Always true, as the callers go on whatever happens.
bool Write(int descriptor, const void* bytes, size_t length, size_t* written);
// Closes the descriptor unless it is -1.
void Close(int descriptor);
// Ends the process at once with the status; no exit handlers run.
[[noreturn]] void TerminateApp(int status);

// Creates the folder (mode 0755, whatever the umask; never through a link);
// true when it exists afterwards as a directory.
bool MakeDirectory(const char* path);
// Creates a new file for reading and writing (mode 0644), never through a
// link and never over an existing file: when the name is taken, a counter
// is put before the extension ("name-1.txt", "name-2.txt", ...) until a free
// one is found. The name used is written back into `path` (of `size`
// bytes). Returns the descriptor, or -1.
int CreateLogFile(char* path, size_t size);
// Starts the program with one argument (null: none) without waiting; the
// child runs as the process's real user and ends with 127 when the program
// cannot be run. True unless the fork failed.
bool RunProcess(const char* program, const char* argument);
// The same with a list of arguments ending with null (the program's name
// is not one of them); the child's id, or -1 when the fork failed.
pid_t RunProcess(const char* program, const char* const* arguments);

// The user's full name (from the user database, else the login name) and
// the computer's name; false when unavailable.
bool GetUsername(char* buffer, size_t size);
bool GetComputername(char* buffer, size_t size);
// The local time as "%04d-%02d-%02d %02d.%02d.%02d".
void GetTimeString(char* buffer, size_t size);
// The calling thread's id.
uint32_t CurrentThreadId();
// The main bundle's path, its file name and the folder that holds it, each
// into its buffer when the buffer is given.
void GetAppName(char* path, size_t pathSize, char* name, size_t nameSize, char* folder, size_t folderSize);
// The system keeps no debug names for threads of its own: "".
void OsGetThreadDebugName(uint32_t thread, char* buffer, size_t size);
// Whether `length` bytes at the address can be read (without faulting).
bool CanReadAddress(uint64_t address, size_t length);

}  // namespace Tarnwick::Debug::Kernel
