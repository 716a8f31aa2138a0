// Bounded searches. Each one first measures the text within its limit
// (`strnlen`), so no byte at or past the limit, nor past the NUL, is read; the
// plain forms then hand the measured range to the C library's vectorised
// scanners, the case-insensitive forms compare upper-cased characters.
#include "Tarnwick/String.h"

#include "System/String/StringInternal.h"

#include <array>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace Tarnwick::String {

namespace {

// The cast matters where char is signed: std::toupper is undefined for negative values other than
// EOF, which bytes from 0x80 up would otherwise become.
int Upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// Byte membership of a set, built once per call.
class CharSet {
 public:
  explicit CharSet(const char* set) {
    // The loop stops at the set's NUL, so '\0' is never a member. The set must not be null; both
    // callers check that first.
    for (; *set; ++set) m_in[static_cast<unsigned char>(*set)] = true;
  }
  bool Has(char c) const { return m_in[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> m_in{};
};

// The case-insensitive substring scan over a measured range [0, n).
const char* FindFoldedIn(const char* text, size_t n, const char* substring, size_t length) {
  if (length > n) return nullptr;
  // Reads substring[0], so callers pass a length of at least 1. Comparing this one folded
  // character first spares a strncasecmp call at most positions.
  const int first = Upper(substring[0]);
  // Only starts that leave room for the whole substring are tried: with n = 5 and length = 3, i
  // runs from 0 to 2.
  for (size_t i = 0; i + length <= n; ++i)
    if (Upper(text[i]) == first && strncasecmp(text + i, substring, length) == 0) return text + i;
  return nullptr;
}

template <bool kFolded>
const char* FindWholeWordImpl(const char* text, const char* word, size_t limit) {
  if (!text || !word || !*word) return nullptr;
  const size_t n = strnlen(text, limit);
  const size_t length = std::strlen(word);
  for (size_t from = 0; from < n;) {
    const char* hit = kFolded ? FindFoldedIn(text + from, n - from, word, length)
                              : static_cast<const char*>(memmem(text + from, n - from, word, length));
    if (!hit) return nullptr;
    const size_t at = static_cast<size_t>(hit - text);
    // Looks back in the full text rather than from the resumed position, so a hit right after a
    // restart still sees the character before it.
    const bool clearBefore = at == 0 || !System_String::IsWordCharacter(text[at - 1]);
    // The measured end counts as a word boundary even when the limit cuts a longer word: "cat" is
    // found in "cats" with limit 3.
    const bool clearAfter = at + length >= n || !System_String::IsWordCharacter(text[at + length]);
    if (clearBefore && clearAfter) return hit;
    // Steps by one character, not by the word's length, because a rejected hit can overlap a good
    // one. For "a a" in "xa a a", the hit at 1 fails on the 'x' and the one at 3 succeeds.
    from = at + 1;
  }
  return nullptr;
}

// The last match lying wholly within the measured text, tried from the end.
template <bool kFolded>
const char* FindReverseImpl(const char* text, const char* substring, size_t limit) {
  if (!text) return nullptr;
  const size_t n = strnlen(text, limit);
  // An empty or null substring matches at the end of the measured text, whereas the forward
  // searches return its start.
  if (!substring || !*substring) return text + n;
  const size_t length = std::strlen(substring);
  // Here at is the candidate's end, not its start, so the unsigned counter stops at length and
  // cannot wrap below zero. With n = 5 and length = 2, the starts tried are 3 down to 0; a
  // substring longer than the text skips the loop.
  for (size_t at = n; at >= length; --at) {
    const char* candidate = text + at - length;
    if ((kFolded ? strncasecmp(candidate, substring, length) : std::memcmp(candidate, substring, length)) == 0)
      return candidate;
  }
  return nullptr;
}

}  // namespace

const char* Find(const char* text, char character, size_t limit) {
  // Unlike strchr, a search for '\0' finds nothing instead of the terminator.
  if (!text || character == '\0') return nullptr;
  return static_cast<const char*>(std::memchr(text, character, strnlen(text, limit)));
}

const char* FindI(const char* text, char character, size_t limit) {
  if (!text || character == '\0') return nullptr;
  const int wanted = Upper(character);
  // The limit is tested before text[i] is read, so text need not be terminated within it.
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (Upper(text[i]) == wanted) return text + i;
  return nullptr;
}

const char* FindReverse(const char* text, char character, size_t limit) {
  if (!text || character == '\0') return nullptr;
  return static_cast<const char*>(memrchr(text, character, strnlen(text, limit)));
}

const char* FindReverseI(const char* text, char character, size_t limit) {
  if (!text || character == '\0') return nullptr;
  const int wanted = Upper(character);
  // One forward pass remembers the latest match, which avoids measuring the text before scanning
  // it backwards.
  const char* last = nullptr;
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (Upper(text[i]) == wanted) last = text + i;
  return last;
}

const char* Find(const char* text, const char* substring, size_t limit) {
  if (!text) return nullptr;
  if (!substring || !*substring) return text;
  // A match must lie wholly within the limit: "cd" in "abcd" with limit 3 gives null.
  return static_cast<const char*>(memmem(text, strnlen(text, limit), substring, std::strlen(substring)));
}

const char* FindI(const char* text, const char* substring, size_t limit) {
  if (!text) return nullptr;
  if (!substring || !*substring) return text;
  return FindFoldedIn(text, strnlen(text, limit), substring, std::strlen(substring));
}

const char* FindReverse(const char* text, const char* substring, size_t limit) {
  return FindReverseImpl<false>(text, substring, limit);
}

const char* FindReverseI(const char* text, const char* substring, size_t limit) {
  return FindReverseImpl<true>(text, substring, limit);
}

const char* FindWholeWord(const char* text, const char* word, size_t limit) {
  return FindWholeWordImpl<false>(text, word, limit);
}

const char* FindWholeWordI(const char* text, const char* word, size_t limit) {
  return FindWholeWordImpl<true>(text, word, limit);
}

const char* FindPathSeparator(const char* text, size_t limit) {
  if (!text) return nullptr;
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (System_String::IsPathSeparator(text[i])) return text + i;
  return nullptr;
}

const char* FindPathSeparatorReverse(const char* text, size_t limit) {
  if (!text) return nullptr;
  const char* last = nullptr;
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (System_String::IsPathSeparator(text[i])) last = text + i;
  return last;
}

const char* FindInSet(const char* text, const char* set, size_t limit) {
  if (!text || !set || !*set || limit == 0) return nullptr;
  // The table makes each test a single lookup, however long the set is.
  const CharSet members(set);
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (members.Has(text[i])) return text + i;
  return nullptr;
}

const char* FindNotInSet(const char* text, const char* set, size_t limit) {
  // No match is reported as text itself, here and after the loop, so a result equal to text does
  // not prove that its first character is outside the set.
  if (!text || !set || !*set || limit == 0) return text;
  const CharSet members(set);
  for (size_t i = 0; i < limit && text[i]; ++i)
    if (!members.Has(text[i])) return text + i;
  return text;
}

}  // namespace Tarnwick::String
