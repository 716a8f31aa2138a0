// Path text: separator styles, trailing separators, joining and splitting,
// file names and extensions. Paths accept '/' and '\\' alike; a result keeps
// the style of the path it came from, or '/' (the native separator here).
#include "Tarnwick/String.h"

#include "System/String/StringInternal.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace System_String {

const char* FindExtensionWithOffset(const char* path, size_t offset) {
  if (!path) return "";
  const char* name = Tarnwick::String::FindFilename(path);
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + offset : name + std::strlen(name);
}

}  // namespace System_String

namespace Tarnwick::String {

namespace {

using System_String::IsPathSeparator;

// Copies the source and turns every `from` into `to`; works in place.
char* CopyMapping(const char* source, char* destination, size_t size, char from, char to) {
  if (!destination || size == 0) return destination;
  const size_t n = Copy(destination, source, size);
  for (char* p = destination; p != destination + n; ++p)
    if (*p == from) *p = to;
  return destination;
}

bool Overlaps(const char* text, const char* buffer, size_t size) {
  const auto at = reinterpret_cast<uintptr_t>(text);
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  return at >= start && at - start < size;
}

}  // namespace

char* MakeUnivPath(const char* source, char* destination, size_t size) {
  return CopyMapping(source, destination, size, '\\', '/');
}

char* MakeNativePath(const char* source, char* destination, size_t size) {
  return MakeUnivPath(source, destination, size);
}

char* MakeBackslashPath(const char* source, char* destination, size_t size) {
  return CopyMapping(source, destination, size, '/', '\\');
}

char* MakeConsistentPath(const char* source, char* destination, size_t size) {
  if (!destination || size == 0) return nullptr;
  Copy(destination, source, size);
  const char* first = FindPathSeparator(destination);
  if (!first) return destination;
  const char style = *first;
  return CopyMapping(destination, destination, size, style == '/' ? '\\' : '/', style);
}

void ForceTrailingSeparator(char* path, size_t size, char separator) {
  if (!path || size < 2) return;
  size_t length = strnlen(path, size);
  if (length == size) path[--length] = '\0';  // unterminated: keep what fits
  const char wanted = separator ? separator : SeparatorExemplar(path);
  if (length > 0 && IsPathSeparator(path[length - 1])) {
    path[length - 1] = wanted;
  } else if (length + 1 < size) {
    path[length] = wanted;
    path[length + 1] = '\0';
  } else {
    path[length - 1] = wanted;  // full: the last character gives way
  }
}

void StripTrailingSeparator(char* path) {
  if (!path) return;
  const size_t length = std::strlen(path);
  if (length > 0 && IsPathSeparator(path[length - 1])) path[length - 1] = '\0';
}

char* JoinPath(char* destination, size_t size, const char* directory, const char* name) {
  if (!destination || size == 0) return nullptr;
  if (!name) name = "";
  while (IsPathSeparator(*name)) ++name;
  // The directory may overlap the destination (Copy moves with memmove), but
  // the name is read after the directory is written, so an aliased name is
  // taken aside first.
  std::string nameAside;
  if (Overlaps(name, destination, size)) {
    nameAside = name;
    name = nameAside.c_str();
  }
  if (Copy(destination, directory, size) > 0) ForceTrailingSeparator(destination, size);
  Append(destination, name, size);
  return MakeConsistentPath(destination, destination, size);
}

void SplitPath(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize) {
  if (!path) {
    Copy(directory, "", directorySize);
    Copy(name, "", nameSize);
    return;
  }
  const char* separator = FindPathSeparatorReverse(path);
  const size_t directoryLength = separator ? static_cast<size_t>(separator - path) + 1 : 0;
  auto writeDirectory = [&] {
    if (!directory || directorySize == 0) return;
    const size_t n = directoryLength < directorySize - 1 ? directoryLength : directorySize - 1;
    std::memmove(directory, path, n);
    directory[n] = '\0';
  };
  // When the directory buffer is the path itself, the name must be read out
  // before the directory's terminator cuts the path.
  if (directory == path) {
    Copy(name, path + directoryLength, nameSize);
    writeDirectory();
  } else {
    writeDirectory();
    Copy(name, path + directoryLength, nameSize);
  }
}

const char* FindFilename(const char* path) {
  if (!path) return "";
  const char* separator = FindPathSeparatorReverse(path);
  return separator ? separator + 1 : path;
}

const char* FindExtension(const char* path) { return System_String::FindExtensionWithOffset(path, 1); }

const char* FindExtensionWithLeadingDot(const char* path) {
  return System_String::FindExtensionWithOffset(path, 0);
}

char SeparatorExemplar(const char* path) {
  const char* separator = FindPathSeparator(path);
  return separator ? *separator : '/';
}

bool ContainsInvalidPathCharacters(const char* text) { return text && std::strpbrk(text, "*/:><|?\""); }

}  // namespace Tarnwick::String
