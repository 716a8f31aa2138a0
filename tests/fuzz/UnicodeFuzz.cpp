// The UTF converters over arbitrary bytes, read both as UTF-8 and as UTF-16.
// Besides ASan's bounds checks it asserts what the converters promise: each
// length function agrees with its converter, a converter never writes more
// than its destination size nor reads past its source, well-formed UTF-16
// survives the round trip, and the ellipsis shortener stays within its size.
#include "Tarnwick/Unicode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Unicode = Tarnwick::Unicode;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// UTF-8 read with the given length and, from a terminated copy, by its NUL.
void FuzzUTF8(const char* bytes, size_t size) {
  const auto length = static_cast<ptrdiff_t>(size);
  size_t lenRead = 0;
  const ptrdiff_t units = Unicode::ConvertUTF8to16Len(bytes, length, &lenRead);

  std::vector<char16_t> out(size + 1);
  size_t written = 0;
  size_t read = 0;
  const int result = Unicode::ConvertUTF8to16(out.data(), out.size(), bytes, length, &written, &read);
  Check(written <= out.size() && read <= size);
  if (units > 0) {
    Check(result == 0 && static_cast<size_t>(units) == written && read == lenRead);
    Check(out[written - 1] == 0);
  } else if (size > 0) {
    Check(result == units && read == lenRead);
  }

  // Exactly as many units as needed, then one fewer: the converter must stop.
  if (units > 0) {
    std::vector<char16_t> exact(static_cast<size_t>(units));
    Check(Unicode::ConvertUTF8to16(exact.data(), exact.size(), bytes, length) == 0);
    std::vector<char16_t> tight(static_cast<size_t>(units) - 1);
    Check(Unicode::ConvertUTF8to16(tight.data(), tight.size(), bytes, length, &written) == 1);
    Check(written <= tight.size());
  }

  // The NUL-terminated reading, from an exact-size heap copy.
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (size) std::memcpy(text, bytes, size);
  text[size] = '\0';
  const ptrdiff_t unitsByNul = Unicode::ConvertUTF8to16Len(text, -1);
  Check(unitsByNul != -1);  // a terminator is always there
  Check(Unicode::ConvertUTF8to16(out.data(), out.size(), text, -1) == (unitsByNul > 0 ? 0 : unitsByNul));

  for (const char* p = text; *p;) {
    const char* before = p;
    Unicode::GetCodepointFromUTF8(p);
    Check(p > before && p <= text + size);
  }
  size_t count = 0;
  Unicode::CountUTF8Chars(text, size, count);
  Check(count <= size);

  const size_t maximum = size > 0 ? static_cast<unsigned char>(bytes[0]) % 40 : 3;
  for (size_t room : {maximum, maximum + 1, maximum * 4 + 1}) {
    if (room == 0) continue;
    std::vector<char> shortened(room);
    if (Unicode::MakeUTF8EllipsisPath(text, shortened.data(), room, maximum)) {
      Check(std::memchr(shortened.data(), 0, room) != nullptr);
      size_t characters = 0;
      Unicode::CountUTF8Chars(shortened.data(), room, characters);
      Check(characters <= maximum);
    }
  }
  std::free(text);
}

// UTF-16 units from the bytes; length-bounded and round-tripped.
void FuzzUTF16(const uint8_t* data, size_t size) {
  const size_t count = size / 2;
  std::vector<char16_t> units(count);
  if (count) std::memcpy(units.data(), data, count * 2);
  const auto length = static_cast<ptrdiff_t>(count);

  const ptrdiff_t bytes = Unicode::ConvertUTF16to8Len(units.data(), length);
  std::vector<char> out(count * 3 + 1);
  size_t written = 0;
  size_t read = 0;
  const int result = Unicode::ConvertUTF16to8(out.data(), out.size(), units.data(), length, &written, &read);
  Check(written <= out.size() && read <= count);
  if (bytes > 0) {
    Check(result == 0 && static_cast<size_t>(bytes) == written);
    std::vector<char> tight(static_cast<size_t>(bytes) - 1);
    const int cut = Unicode::ConvertUTF16to8(tight.data(), tight.size(), units.data(), length, &written);
    Check(cut >= 1 && cut <= 4 && written <= tight.size());
  } else if (count > 0) {
    Check(result == -1);
  }

  // Well-formed UTF-16 up to the first 0 must come back unchanged.
  bool wellFormed = true;
  size_t end = 0;
  for (; end < count && units[end] != 0; ++end) {
    const char16_t u = units[end];
    if (u >= 0xD800 && u <= 0xDBFF && end + 1 < count && units[end + 1] >= 0xDC00 && units[end + 1] <= 0xDFFF)
      ++end;
    else if (u >= 0xD800 && u <= 0xDFFF)
      wellFormed = false;
  }
  if (!wellFormed) return;
  std::vector<char> utf8(end * 3 + 1);
  Check(Unicode::ConvertUTF16to8(utf8.data(), utf8.size(), units.data(), static_cast<ptrdiff_t>(end), &written) == -1);
  std::vector<char16_t> back(end + 1);
  size_t backWritten = 0;
  Check(Unicode::ConvertUTF8to16(back.data(), back.size(), utf8.data(), static_cast<ptrdiff_t>(written),
                                 &backWritten) == -1);
  Check(backWritten == end);
  Check(end == 0 || std::memcmp(back.data(), units.data(), end * 2) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzUTF8(reinterpret_cast<const char*>(data), size);
  FuzzUTF16(data, size);
  return 0;
}
