// `SimpleGlob`: whole-text matching of '?', '*' and '\\'-escaped literals,
// ignoring case.
//
// The match backtracks only to the most recent '*' (moving the text it
// covers on by one character at a time), which gives the same answers as
// trying every split at every star, in time proportional to text × pattern
// instead of exponential.
#include "Tarnwick/File.h"

#include <cctype>

namespace Tarnwick::File {

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The pattern element at `p`: whether it matches `c`, and its length.
bool ElementMatches(const char* p, char c, int& length) {
  if (*p == '?') {
    length = 1;
    return true;
  }
  if (*p == '\\' && p[1]) {
    length = 2;
    return Fold(p[1]) == Fold(c);
  }
  length = 1;  // a plain character (a '\\' at the very end is one)
  return Fold(*p) == Fold(c);
}

}  // namespace

bool SimpleGlob(const char* text, const char* pattern) {
  if (!text) text = "";
  if (!pattern) pattern = "";
  const char* starPattern = nullptr;  // the pattern after the last '*'
  const char* starText = nullptr;     // where that star's run ends now
  while (*text) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;  // a final star takes the rest
      starPattern = pattern;
      starText = text;
      continue;
    }
    int length = 0;
    if (*pattern && ElementMatches(pattern, *text, length)) {
      pattern += length;
      ++text;
      continue;
    }
    if (!starPattern) return false;
    text = ++starText;  // the star covers one more character
    pattern = starPattern;
  }
  while (*pattern == '*') ++pattern;
  return !*pattern;
}

}  // namespace Tarnwick::File
