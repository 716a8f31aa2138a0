// printf-style formatting into caller buffers. Formats written for the
// Windows runtime spell 64-bit conversions "%I64d"; they are rewritten to
// "%lld" in a stack work buffer before `vsnprintf` sees them.
#include "Tarnwick/String.h"

#include <cstdio>
#include <cstring>

namespace Tarnwick::String {

namespace {
constexpr size_t kFormatWorkSize = 2048;
}

int VFormat(char* buffer, size_t size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return 0;
  if (!format) {
    buffer[0] = '\0';
    return 0;
  }
  char rewritten[kFormatWorkSize];
  if (std::strstr(format, "%I64")) {
    // Rewritten even when cut short of the first "%I64": a long format is
    // always read from the work buffer once it holds one.
    Translate(format, rewritten, sizeof rewritten, "%I64", "%ll");
    format = rewritten;
  }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
  const int result = std::vsnprintf(buffer, size, format, arguments);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  buffer[size - 1] = '\0';
  if (result < 0) buffer[0] = '\0';  // an encoding error leaves no defined text
  return result;
}

int Format(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = VFormat(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace Tarnwick::String
