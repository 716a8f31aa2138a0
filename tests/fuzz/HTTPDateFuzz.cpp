// Dates from HTTP headers: any text must read without fault, and any date it
// yields must write back as an RFC 1123 date that reads as the same second.
#include "Tarnwick/Time.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int64_t time = Tarnwick::Time::FromHTTPDate(text.c_str());
  if (time == 0 || time == INT64_MIN || time == INT64_MAX) return 0;
  char written[64];
  Tarnwick::Time::ToHTTPDate(time, written, sizeof written);
  const int64_t again = Tarnwick::Time::FromHTTPDate(written);
  const int64_t second = time - ((time % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  if (again != second) std::abort();
  return 0;
}
