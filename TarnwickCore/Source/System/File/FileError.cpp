// The per-thread file-error state and the last-error functions.
#include "System/File/FileError.h"

#include "Tarnwick/File.h"

namespace System_File {

// Keeps the last error code, the external error number and the error stack per thread, reached
// through this slot, so threads never see each other's errors. Without a thread object the setters
// drop their value and the getters answer 0 or null.
constinit Tarnwick::Thread::TLSSlot s_error;

FileError* GetFileError() {
  using Object = Tarnwick::Thread::LocalObject<FileError>;
  return static_cast<FileError*>(Tarnwick::Thread::RegisterLocalStorage(s_error, &Object::New, nullptr, &Object::Delete));
}

}  // namespace System_File

namespace Tarnwick::File {

void AddToLastErrorStack(int32_t code, const char* text, int32_t category) {
  System_File::FileError* error = System_File::GetFileError();
  if (!error) return;
  // A null result leaves the stored stack as it was.
  if (Debug::ErrorStackRecord* stack = Debug::AddErrorToStack(error->errorStack, code, text, category)) {
    SetLastErrorStack(stack);
  }
}

// Takes ownership of `stack`; null clears the stored one.
void SetLastErrorStack(Debug::ErrorStackRecord* stack) {
  System_File::FileError* error = System_File::GetFileError();
  if (!error) {
    Debug::FreeErrorStack(stack);  // nowhere to keep it
    return;
  }
  // Storing the stack already held must not free it, or `errorStack` would dangle.
  if (stack != error->errorStack) Debug::FreeErrorStack(error->errorStack);
  error->errorStack = stack;
}

// The thread's object still owns the result: storing a different stack frees it.
Debug::ErrorStackRecord* GetLastErrorStack() {
  System_File::FileError* error = System_File::GetFileError();
  return error ? error->errorStack : nullptr;
}

void SetLastError(int32_t code) {
  if (System_File::FileError* error = System_File::GetFileError()) error->lastError = code;
}

int32_t GetLastError() {
  System_File::FileError* error = System_File::GetFileError();
  return error ? error->lastError : 0;
}

void SetLastExternalError(int32_t number) {
  if (System_File::FileError* error = System_File::GetFileError()) error->lastExternalError = number;
}

// 0 also means that none was recorded.
int32_t GetLastExternalError() {
  System_File::FileError* error = System_File::GetFileError();
  return error ? error->lastExternalError : 0;
}

}  // namespace Tarnwick::File
