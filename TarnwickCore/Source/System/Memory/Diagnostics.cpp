/*
 * Builds each diagnostic in a stack buffer and hands it to stderr in one unformatted write.
 */
#include "System/Memory/Diagnostics.h"

#include <cstdio>

namespace System_Memory {

void MemDiag(const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::String::VFormat(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fputs(text, stderr);
}

}  // namespace System_Memory
