// The engine's last-error word and its error-stack messages.
#include "Packages/Karvel/Archive/EngineError.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"

#include <cstdarg>

namespace System_SFile {

// Formats failure messages through one shared helper and pushes them on the error stack, with or
// without first storing the code in the atomic word.
std::atomic<int32_t> s_lastfileerror{0};

namespace {

// Takes a va_list because a variadic function cannot pass on its own `...`; the callers start and
// end the list.
void VPush(int32_t code, const char* format, va_list arguments) {
  char text[1024];
  Tarnwick::String::VFormat(text, sizeof(text), format, arguments);
  Tarnwick::File::AddToLastErrorStack(code, text, Tarnwick::Debug::kCategoryArchive);
}

}  // namespace

// Relaxed order keeps the word itself untorn but orders no other memory; a later store from any
// thread overwrites it.
void SetLastFileError(int32_t code) { s_lastfileerror.store(code, std::memory_order_relaxed); }

void PushError(int32_t code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VPush(code, format, arguments);
  va_end(arguments);
}

void ReportError(int32_t code, const char* format, ...) {
  SetLastFileError(code);
  va_list arguments;
  va_start(arguments, format);
  VPush(code, format, arguments);
  va_end(arguments);
}

}  // namespace System_SFile
