// Numeric conversions. The decimal readers are strtoll with saturation (the
// text form of `atoi` without its undefined overflow); the writers format
// into a scratch buffer of the size the format can need and copy only a
// text that fits whole.
#include "Numeric/Numeric.h"

#include "Tarnwick/Util/Hash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Numeric {
namespace {

// Scratch sizes: every 64-bit integer fits, a float text is cut to 99.
constexpr size_t kDecimalScratch = 22;
constexpr size_t kHexScratch = 18;
constexpr size_t kFloatScratch = 100;

int64_t ReadDecimal(const char* text) {
  if (!text) return 0;
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int64_t>(value);  // strtoll saturates at the 64-bit limits
}

int ClampToInt(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int64_t ReadHex(const char* text, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = (value << 4) | static_cast<uint64_t>(Tarnwick::Util::xtoi(text[i]) & 0xF);
  return static_cast<int64_t>(value);
}

// Copies the formatted scratch text into the caller's buffer when it fits
// with its NUL; null (the buffer untouched) otherwise.
char* CopyIfFits(const char* scratch, char* buffer, unsigned size) {
  const size_t length = std::strlen(scratch);
  if (!buffer || length >= size) return nullptr;
  std::memcpy(buffer, scratch, length + 1);
  return buffer;
}

}  // namespace

int StringToInt(const char* text) { return ClampToInt(ReadDecimal(text)); }
int StringToInt(const std::string& text) { return StringToInt(text.c_str()); }
int StringToInt(const Tarnwick::string& text) { return StringToInt(text.c_str()); }

int64_t StringToInt64(const char* text) { return ReadDecimal(text); }
int64_t StringToInt64(const std::string& text) { return ReadDecimal(text.c_str()); }
int64_t StringToInt64(const Tarnwick::string& text) { return ReadDecimal(text.c_str()); }

int64_t HexStringToInt64(const char* text) { return text ? ReadHex(text, std::strlen(text)) : 0; }
int64_t HexStringToInt64(const std::string& text) { return ReadHex(text.data(), text.size()); }
int64_t HexStringToInt64(const Tarnwick::string& text) { return ReadHex(text.data(), text.size()); }

char* IntToString(int64_t value, char* buffer, unsigned size) {
  char scratch[kDecimalScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%lld", static_cast<long long>(value));
  return CopyIfFits(scratch, buffer, size);
}

Tarnwick::string IntToString(int64_t value) {
  char scratch[kDecimalScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%lld", static_cast<long long>(value));
  return scratch;
}

char* IntToHexString(int64_t value, char* buffer, unsigned size) {
  char scratch[kHexScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%llx", static_cast<unsigned long long>(value));
  return CopyIfFits(scratch, buffer, size);
}

Tarnwick::string IntToHexString(int64_t value) {
  char scratch[kHexScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%llx", static_cast<unsigned long long>(value));
  return scratch;
}

char* FloatToString(double value, unsigned /*digits*/, char* buffer, unsigned size) {
  char scratch[kFloatScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%0.2f", value);
  return CopyIfFits(scratch, buffer, size);
}

Tarnwick::string FloatToString(double value, unsigned /*digits*/) {
  char scratch[kFloatScratch];
  Tarnwick::String::Format(scratch, sizeof scratch, "%0.2f", value);
  return scratch;
}

Tarnwick::string Commify(const int64_t& value) {
  Tarnwick::string text = IntToString(value);
  // Walk back from the end in steps of three; a separator goes in front of a
  // group only when a digit (not the sign) stands before it.
  for (size_t end = text.size(); end > 3; end -= 3) {
    const size_t start = end - 3;
    if (text[start - 1] == '-') break;
    text.insert(start, 1, ',');
  }
  return text;
}

}  // namespace Numeric
