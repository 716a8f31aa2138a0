// Tarnwick::File — the file interface of the core library.
//
// Last error and error stack. Every thread has its own file-error state: the
// last error code (codes of the file layer; other packages use their own),
// the last external error (the system error number that went with it) and
// the thread's error stack (Tarnwick/Debug.h). The state is made on the
// thread's first access and freed, error stack and all, when the thread
// ends. Failures set the code and push a record; successes leave both alone,
// so they describe the last failure until the next one.
#pragma once

#include "Tarnwick/Debug.h"

#include <cstdint>

namespace Tarnwick::File {

// Pushes a record (a null text counts as "") onto the calling thread's error
// stack. Leaves the last error code alone; with error stacks disabled it
// changes nothing.
void AddToLastErrorStack(int32_t code, const char* text, int32_t category);

// Makes the chain (null: none) the calling thread's error stack, freeing the
// previous chain unless it is the same one. The chain must not be part of the
// previous one.
void SetLastErrorStack(Debug::ErrorStackRecord* stack);
// The calling thread's error stack, newest record first; null when empty.
Debug::ErrorStackRecord* GetLastErrorStack();

void SetLastError(int32_t code);
int32_t GetLastError();
void SetLastExternalError(int32_t number);
int32_t GetLastExternalError();

}  // namespace Tarnwick::File
