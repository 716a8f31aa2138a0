// Search-and-replace copying. The output is written front to back and never
// past size − 1 characters plus the terminator; once it is full the rest of
// the source is not even searched.
#include "Tarnwick/String.h"

#include <cstring>

namespace Tarnwick::String {

namespace {

using Finder = const char* (*)(const char*, const char*, size_t);

// Assignment to the pointer type picks the right overload of each finder.
Finder ChooseFinder(bool caseSensitive, bool wholeWord) {
  Finder finder;
  if (wholeWord && caseSensitive)
    finder = &FindWholeWord;
  else if (wholeWord)
    finder = &FindWholeWordI;
  else if (caseSensitive)
    finder = &Find;
  else
    finder = &FindI;
  return finder;
}

// Appends as much of count bytes as fits in [out + used, out + room).
void Put(char* out, size_t& used, size_t room, const char* bytes, size_t count) {
  const size_t n = count < room - used ? count : room - used;
  if (n) std::memcpy(out + used, bytes, n);
  used += n;
}

}  // namespace

const char* TranslateEx(const char* source, char* destination, size_t size, const char* find,
                        const char* replace, bool caseSensitive, bool wholeWord) {
  if (!source || !destination || size == 0) return source;
  const size_t findLength = Length(find);
  const size_t replaceLength = Length(replace);
  const Finder finder = ChooseFinder(caseSensitive, wholeWord);
  const size_t room = size - 1;

  size_t used = 0;
  bool replaced = false;
  const char* rest = source;
  while (findLength > 0 && used < room) {
    const char* hit = finder(rest, find, kNoLimit);
    if (!hit) break;
    const size_t before = static_cast<size_t>(hit - rest);
    if (before > room - used) break;  // the occurrence lies beyond the output
    replaced = true;
    Put(destination, used, room, rest, before);
    Put(destination, used, room, replace, replaceLength);
    rest = hit + findLength;
  }
  Put(destination, used, room, rest, strnlen(rest, room - used));
  destination[used] = '\0';
  return replaced ? destination : source;
}

const char* Translate(const char* source, char* destination, size_t size, const char* find,
                      const char* replace) {
  return TranslateEx(source, destination, size, find, replace, true, false);
}

}  // namespace Tarnwick::String
