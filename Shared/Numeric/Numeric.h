// Numeric — conversions between numbers and text.
//
// Text to number: decimal text is read the way `atoi` reads it (leading
// white space, an optional sign, the digits up to the first other
// character; 0 without digits), saturating at the limits of the result's
// type instead of overflowing. Hexadecimal text counts every character that
// is not a hexadecimal digit as the digit 0, so "0x1F" reads as 0x1F.
//
// Number to text: each conversion exists in a buffer form, which writes the
// whole text and its NUL into the caller's buffer and returns it, or writes
// nothing and returns null when they do not fit, and in a form returning the
// library's string. Every form exists for a C text and for the two string
// types of the program, with the same result.
//
// Nothing fails loudly, allocates beyond the returned strings or keeps
// state: every function may be called from any thread.
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>
#include <string>

namespace Numeric {

int StringToInt(const char* text);
int StringToInt(const std::string& text);
int StringToInt(const Tarnwick::string& text);

int64_t StringToInt64(const char* text);
int64_t StringToInt64(const std::string& text);
int64_t StringToInt64(const Tarnwick::string& text);

// The sum of each character's digit value shifted four bits per position,
// counted from the last character. More than 16 digits keep the last 16.
int64_t HexStringToInt64(const char* text);
int64_t HexStringToInt64(const std::string& text);
int64_t HexStringToInt64(const Tarnwick::string& text);

// "%lld".
char* IntToString(int64_t value, char* buffer, unsigned size);
Tarnwick::string IntToString(int64_t value);

// "%llx": lower-case digits without prefix; a negative value gives its
// two's-complement digits.
char* IntToHexString(int64_t value, char* buffer, unsigned size);
Tarnwick::string IntToHexString(int64_t value);

// "%0.2f" whatever `digits` says (kept for its callers, not read). Texts
// longer than 99 characters are cut to 99.
char* FloatToString(double value, unsigned digits, char* buffer, unsigned size);
Tarnwick::string FloatToString(double value, unsigned digits);

// The decimal text with "," between groups of three digits counted from the
// right, never directly after the sign: -1234567 gives "-1,234,567".
Tarnwick::string Commify(const int64_t& value);

}  // namespace Numeric
