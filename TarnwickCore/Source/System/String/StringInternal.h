// Helpers shared by the string and path sources; not part of the interface.
#pragma once

#include <cctype>
#include <cstddef>

namespace System_String {

inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// Letters and digits as the C library classifies them, and '_'.
inline bool IsWordCharacter(char c) {
  return c == '_' || std::isalnum(static_cast<unsigned char>(c));
}

// The last '.' of the path's file name plus offset, or the terminating NUL
// when the file name has no '.'; "" for null.
const char* FindExtensionWithOffset(const char* path, size_t offset);

}  // namespace System_String
