// Tarnwick::String — NUL-terminated text and paths.
//
// The library's toolkit for C text: bounded copies and appends, printf-style
// formatting into fixed buffers, comparisons that treat null pointers as
// values, bounded searches, replacement, and path handling.
//
// Conventions of every function here:
// - A "size" is the capacity of the destination in bytes, terminator included.
//   With a size of at least 1 the result is always NUL-terminated; a null
//   destination or a size of 0 writes nothing.
// - A null source counts as the empty text.
// - Every search stops at the text's NUL and after at most `limit` characters,
//   so that callers can bound work on unterminated data; each exists for
//   constant and for writable text and returns a pointer into it, or null.
// - Path separators are '/' and '\\' alike unless said otherwise; the
//   "universal" form of a path uses '/', which is also the native form here.
// Nothing allocates except `Duplicate` and the rare aliased `JoinPath`, and
// nothing keeps state: every function is reentrant.
#pragma once

#include "Tarnwick/Memory.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define TARNWICK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TARNWICK_PRINTF(fmt, args)
#endif

namespace Tarnwick {

// The library's own string: the standard string over the library's heap.
using string = std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>>;

// `atoll`; 0 for null.
int64_t StrToInt64(const char* text);

}  // namespace Tarnwick

namespace Tarnwick::String {

// The limit of a search that is bounded only by the text's NUL.
inline constexpr size_t kNoLimit = SIZE_MAX;

// ---- Copying and memory ---------------------------------------------------

// `strlen`; 0 for null.
size_t Length(const char* text);

// Copies at most size − 1 characters and terminates. Returns the number of
// characters copied (0 for a null destination or size 0). The ranges may
// overlap.
size_t Copy(char* destination, const char* source, size_t size);

// Appends as much of the source as fits behind the destination's text and
// terminates; returns the new length. When the destination has no NUL within
// its first size bytes it is left untouched and size is returned.
size_t Append(char* destination, const char* source, size_t size);

// A heap copy of the text (free it with `Memory::Free` or `free`); null for
// null or when the heap is exhausted. File and line are for diagnostics only.
char* Duplicate(const char* text);
char* Duplicate(const char* text, const char* file, int line);

// Copies count bytes; the ranges may overlap. Returns the destination.
void* MemCopy(void* destination, const void* source, size_t count);
// Fills count bytes with the byte. Returns the destination.
void* MemFill(void* destination, size_t count, int byte);
// Repeats the pattern over count bytes (the last copy may be partial).
// Returns the end of the filled range; nothing is written for a count of 0 or
// an empty pattern.
void* MemFill(void* destination, size_t count, const void* pattern, size_t patternLength);
int MemCompare(const void* a, const void* b, size_t count);

// In place, character by character; null is ignored. Return the text.
char* ToLower(char* text);
char* ToUpper(char* text);

// ---- Formatting -----------------------------------------------------------

// printf-style formatting into the buffer, cut to size − 1 characters and
// always terminated. Every "%I64" of the format is read as "%ll" (a rewritten
// format is cut to 2047 characters). Returns `vsnprintf`'s result: the length
// the whole text would have had. A null format gives "" and 0; a null buffer
// or size 0 writes nothing and returns 0.
int VFormat(char* buffer, size_t size, const char* format, va_list arguments);
int Format(char* buffer, size_t size, const char* format, ...) TARNWICK_PRINTF(3, 4);

// A formatted temporary: the text lives inside the object (N bytes, longer
// output cut to N − 1 characters), so it is passed on as it is made:
//   Log(QuickFormat<1024>("%s: %d", name, code));
template <size_t N>
class QuickFormat {
  static_assert(N > 0, "QuickFormat needs room for its terminator");

 public:
  explicit QuickFormat(const char* format, ...) TARNWICK_PRINTF(2, 3) {
    va_list arguments;
    va_start(arguments, format);
    VFormat(m_text, N, format, arguments);
    va_end(arguments);
  }
  QuickFormat(const QuickFormat&) = delete;
  QuickFormat& operator=(const QuickFormat&) = delete;

  const char* c_str() const { return m_text; }
  operator const char*() const { return m_text; }

 private:
  char m_text[N];
};

// ---- Comparisons ----------------------------------------------------------

// Equality by `strcmp` / `strcasecmp` (over at most n characters in the
// three-argument forms); false when either text is null, even both.
bool Equal(const char* a, const char* b);
bool EqualI(const char* a, const char* b);
bool Equal(const char* a, const char* b, size_t n);
bool EqualI(const char* a, const char* b, size_t n);

// Orderings: 0 when both pointers are the same (also both null), a null text
// sorts first (−1 for a null a, 1 for a null b), else `strcmp` / `strcasecmp`
// (or their n-bounded forms).
int Compare(const char* a, const char* b);
int CompareI(const char* a, const char* b);
int Compare(const char* a, const char* b, size_t n);
int CompareI(const char* a, const char* b, size_t n);

// A dictionary order over at most n characters: texts are first compared
// upper-cased (a shorter text sorts first, −1 or 1); texts equal but for case
// are ordered at their first case difference, where the character with the
// larger code (the lower-case letter) sorts first. 0 when identical. Nulls as
// `Compare`.
int TextCompare(const char* a, const char* b, size_t n);

// ---- Searches -------------------------------------------------------------

// First occurrence of the character (`FindI`: compared upper-cased); null for
// a NUL character.
const char* Find(const char* text, char character, size_t limit = kNoLimit);
const char* FindI(const char* text, char character, size_t limit = kNoLimit);
// Last occurrence of the character within the limit; null for NUL.
const char* FindReverse(const char* text, char character, size_t limit = kNoLimit);
const char* FindReverseI(const char* text, char character, size_t limit = kNoLimit);

// First position where the substring lies wholly within the limit; an empty
// (or null) substring returns the text itself.
const char* Find(const char* text, const char* substring, size_t limit = kNoLimit);
const char* FindI(const char* text, const char* substring, size_t limit = kNoLimit);
// Last position where the substring lies wholly within the first
// min(length, limit) characters; an empty substring returns that end.
const char* FindReverse(const char* text, const char* substring, size_t limit = kNoLimit);
const char* FindReverseI(const char* text, const char* substring, size_t limit = kNoLimit);

// First occurrence that stands as a whole word: neither the character before
// it nor the one after it (where there are such within the limit) is a letter,
// a digit or '_'. Null for an empty word.
const char* FindWholeWord(const char* text, const char* word, size_t limit = kNoLimit);
const char* FindWholeWordI(const char* text, const char* word, size_t limit = kNoLimit);

// First / last '/' or '\\'.
const char* FindPathSeparator(const char* text, size_t limit = kNoLimit);
const char* FindPathSeparatorReverse(const char* text, size_t limit = kNoLimit);

// First character that is in the set; null for an empty set or a limit of 0.
const char* FindInSet(const char* text, const char* set, size_t limit = kNoLimit);
// First character that is not in the set. The text's start when every
// character is in the set, for an empty text, a null or empty set, or a limit
// of 0.
const char* FindNotInSet(const char* text, const char* set, size_t limit = kNoLimit);

// ---- Replacement ----------------------------------------------------------

// Copies the source into the destination, replacing every occurrence of find
// by replace (null counts as ""), searched case-sensitively or not, as a whole
// word or anywhere. Returns the destination when at least one occurrence was
// replaced, else the source (the destination then holds a plain copy); a null
// source or destination returns the source and writes nothing. A replacement
// that does not fit is cut; nothing is written past the size. An empty find
// replaces nothing. Source and destination must not overlap.
const char* TranslateEx(const char* source, char* destination, size_t size, const char* find,
                        const char* replace, bool caseSensitive, bool wholeWord);
// `TranslateEx` case-sensitive, anywhere.
const char* Translate(const char* source, char* destination, size_t size, const char* find,
                      const char* replace);

// ---- Paths ----------------------------------------------------------------

// Copies the path turning every '\\' into '/'. Returns the destination. The
// source may be the destination.
char* MakeUnivPath(const char* source, char* destination, size_t size);
// The platform's native form: the universal one here.
char* MakeNativePath(const char* source, char* destination, size_t size);
// Copies the path turning every '/' into '\\'.
char* MakeBackslashPath(const char* source, char* destination, size_t size);
// Copies the path; the first separator met decides the style and every later
// separator becomes that one. May work in place. Null for a null destination
// or size 0.
char* MakeConsistentPath(const char* source, char* destination, size_t size);

// Makes the path end in exactly one separator: the given one, or (given 0) the
// path's first separator, or '/'. A trailing separator of the other style is
// replaced; when there is no room to append, the last character gives way.
// Nothing for a size below 2.
void ForceTrailingSeparator(char* path, size_t size, char separator = 0);
// Removes one trailing '/' or '\\'; null is ignored.
void StripTrailingSeparator(char* path);

// The directory, a separator when the directory is not empty, then the name
// without its leading separators; the result's separators all follow the
// directory's first one. The destination may be one of the inputs. Returns the
// destination (null for a null destination or size 0).
char* JoinPath(char* destination, size_t size, const char* directory, const char* name);

// Splits after the last separator: the directory keeps its trailing separator,
// the name is the rest. Either output may be null; a null path empties both.
// The path may be the buffer of one of the outputs.
void SplitPath(const char* path, char* directory, size_t directorySize, char* name, size_t nameSize);

// The character after the last separator, or the path itself; "" for null.
const char* FindFilename(const char* path);
// The character after the last '.' of the file name (a '.' of a directory does
// not count), or the terminating NUL; "" for null.
const char* FindExtension(const char* path);
// The last '.' of the file name, or the terminating NUL; "" for null.
const char* FindExtensionWithLeadingDot(const char* path);

// The first separator of the path; '/' when there is none (also for null).
char SeparatorExemplar(const char* path);

// True when the text holds any of * / : > < | ? " (so '/' is invalid in a
// name, '\\' is not); false for null.
bool ContainsInvalidPathCharacters(const char* text);

// ---- Argument lists -------------------------------------------------------

// Splits every argument at newlines and appends each non-empty piece to the
// array (runs of newlines give no empty entries). Builds the argument array of
// a launched task.
void ConvertArgumentsToMutableArray(const std::vector<Tarnwick::string>& arguments,
                                    std::vector<std::string>& array);
void ConvertArgumentsToMutableArray(const std::vector<std::string>& arguments,
                                    std::vector<std::string>& array);

// ---- The same searches over writable text ---------------------------------

inline char* Find(char* text, char character, size_t limit = kNoLimit) {
  return const_cast<char*>(Find(static_cast<const char*>(text), character, limit));
}
inline char* FindI(char* text, char character, size_t limit = kNoLimit) {
  return const_cast<char*>(FindI(static_cast<const char*>(text), character, limit));
}
inline char* FindReverse(char* text, char character, size_t limit = kNoLimit) {
  return const_cast<char*>(FindReverse(static_cast<const char*>(text), character, limit));
}
inline char* FindReverseI(char* text, char character, size_t limit = kNoLimit) {
  return const_cast<char*>(FindReverseI(static_cast<const char*>(text), character, limit));
}
inline char* Find(char* text, const char* substring, size_t limit = kNoLimit) {
  return const_cast<char*>(Find(static_cast<const char*>(text), substring, limit));
}
inline char* FindI(char* text, const char* substring, size_t limit = kNoLimit) {
  return const_cast<char*>(FindI(static_cast<const char*>(text), substring, limit));
}
inline char* FindReverse(char* text, const char* substring, size_t limit = kNoLimit) {
  return const_cast<char*>(FindReverse(static_cast<const char*>(text), substring, limit));
}
inline char* FindReverseI(char* text, const char* substring, size_t limit = kNoLimit) {
  return const_cast<char*>(FindReverseI(static_cast<const char*>(text), substring, limit));
}
inline char* FindWholeWord(char* text, const char* word, size_t limit = kNoLimit) {
  return const_cast<char*>(FindWholeWord(static_cast<const char*>(text), word, limit));
}
inline char* FindWholeWordI(char* text, const char* word, size_t limit = kNoLimit) {
  return const_cast<char*>(FindWholeWordI(static_cast<const char*>(text), word, limit));
}
inline char* FindPathSeparator(char* text, size_t limit = kNoLimit) {
  return const_cast<char*>(FindPathSeparator(static_cast<const char*>(text), limit));
}
inline char* FindPathSeparatorReverse(char* text, size_t limit = kNoLimit) {
  return const_cast<char*>(FindPathSeparatorReverse(static_cast<const char*>(text), limit));
}
inline char* FindInSet(char* text, const char* set, size_t limit = kNoLimit) {
  return const_cast<char*>(FindInSet(static_cast<const char*>(text), set, limit));
}
inline char* FindNotInSet(char* text, const char* set, size_t limit = kNoLimit) {
  return const_cast<char*>(FindNotInSet(static_cast<const char*>(text), set, limit));
}
inline char* FindFilename(char* path) {
  return const_cast<char*>(FindFilename(static_cast<const char*>(path)));
}
inline char* FindExtension(char* path) {
  return const_cast<char*>(FindExtension(static_cast<const char*>(path)));
}
inline char* FindExtensionWithLeadingDot(char* path) {
  return const_cast<char*>(FindExtensionWithLeadingDot(static_cast<const char*>(path)));
}

}  // namespace Tarnwick::String
