// Response heads as they come off a connection: any bytes, cut into lines,
// must read without fault; a completed head has a status of three digits,
// and every header of it reads as a number without fault.
#include "Packages/URL/ResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  System_URL::ResponseHead head;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  while (text < end) {
    const char* newline = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
    const char* next = newline ? newline + 1 : end;
    const bool completed = head.Feed(text, static_cast<size_t>(next - text));
    if (completed && (!head.Complete() || head.Status() < 0 || head.Status() > 999)) std::abort();
    if (completed && (head.Status() >= 100 && head.Status() < 200)) std::abort();
    for (const auto& [name, value] : head.HeaderLines()) {
      if (name.empty() || head.Find(name.c_str()) == nullptr) std::abort();
      System_URL::ParseInteger(value);
    }
    text = next;
  }
  return 0;
}
