// Bounded copies and appends, heap duplicates, byte fills and case changes.
// Copies measure first (`strnlen`) and move once (`memmove`), so they never
// read past size − 1 source characters and tolerate overlapping ranges.
#include "Tarnwick/String.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Tarnwick {

int64_t StrToInt64(const char* text) { return text ? std::atoll(text) : 0; }

}  // namespace Tarnwick

namespace Tarnwick::String {

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

size_t Copy(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  const size_t n = source ? strnlen(source, size - 1) : 0;
  if (n) std::memmove(destination, source, n);
  destination[n] = '\0';
  return n;
}

size_t Append(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  const size_t length = strnlen(destination, size);
  if (length == size) return size;  // not terminated within size: leave it
  const size_t n = source ? strnlen(source, size - 1 - length) : 0;
  if (n) std::memmove(destination + length, source, n);
  destination[length + n] = '\0';
  return length + n;
}

char* Duplicate(const char* text) {
  if (!text) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(Memory::Allocate(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

char* Duplicate(const char* text, const char*, int) { return Duplicate(text); }

void* MemCopy(void* destination, const void* source, size_t count) {
  // memmove is as fast as memcpy for disjoint ranges and right for the rest.
  if (count) std::memmove(destination, source, count);
  return destination;
}

void* MemFill(void* destination, size_t count, int byte) {
  if (count) std::memset(destination, byte, count);
  return destination;
}

void* MemFill(void* destination, size_t count, const void* pattern, size_t patternLength) {
  auto* out = static_cast<unsigned char*>(destination);
  if (count == 0 || !pattern || patternLength == 0) return out;
  // Lay the pattern once, then keep doubling the filled prefix: O(log n) copies.
  size_t filled = patternLength < count ? patternLength : count;
  std::memcpy(out, pattern, filled);
  while (filled < count) {
    const size_t chunk = filled < count - filled ? filled : count - filled;
    std::memcpy(out + filled, out, chunk);
    filled += chunk;
  }
  return out + count;
}

int MemCompare(const void* a, const void* b, size_t count) {
  return count ? std::memcmp(a, b, count) : 0;
}

char* ToLower(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* ToUpper(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

}  // namespace Tarnwick::String
