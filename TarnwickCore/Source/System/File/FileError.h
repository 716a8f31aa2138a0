// System_File::FileError — the calling thread's last error, last external
// error and error stack, behind the functions of Tarnwick/File.h. Code of the
// file layer and of other packages inside the library writes the two codes
// directly through it.
#pragma once

#include "Tarnwick/Debug.h"
#include "Tarnwick/Thread.h"

#include <cstdint>

namespace System_File {

struct FileError {
  int32_t lastError = 0;
  int32_t lastExternalError = 0;
  Tarnwick::Debug::ErrorStackRecord* errorStack = nullptr;

  FileError() = default;
  FileError(const FileError&) = delete;
  FileError& operator=(const FileError&) = delete;
  ~FileError() { Tarnwick::Debug::FreeErrorStack(errorStack); }
};

// The slot of the threads' FileError objects.
extern Tarnwick::Thread::TLSSlot s_error;

// The calling thread's FileError, made on first use. Null only when no
// thread-local slot can be had.
FileError* GetFileError();

}  // namespace System_File
