// The HTTP date forms: writing RFC 1123 dates and reading all three forms
// that HTTP allows.
//
// Dates come from servers, so the reader never looks past the text's end:
// every field is read through a bounded view in which positions beyond the
// end read as NUL, and a text whose month field is not one of the twelve
// names is rejected.
#include "Tarnwick/Time.h"

#include "Tarnwick/String.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace System_Time {

const char* const k_dayOfWeek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const k_month[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

class TextView {
 public:
  explicit TextView(const char* text) : text_(text), length_(std::strlen(text)) {}

  char At(size_t i) const { return i < length_ ? text_[i] : '\0'; }

  // A decimal number read the way atoi reads one: leading blanks, an
  // optional sign, digits up to the first non-digit. Capped well inside int.
  int Number(size_t at) const {
    while (std::isspace(static_cast<unsigned char>(At(at)))) ++at;
    bool negative = false;
    if (At(at) == '+' || At(at) == '-') negative = At(at++) == '-';
    int value = 0;
    for (; std::isdigit(static_cast<unsigned char>(At(at))); ++at) {
      if (value < 100'000'000) value = value * 10 + (At(at) - '0');
    }
    return negative ? -value : value;
  }

  // 1 to 12 for the month name at the position (any case), -1 for none.
  int Month(size_t at) const {
    if (at + 3 > length_) return -1;
    for (int i = 0; i < 12; ++i) {
      if (strncasecmp(text_ + at, k_month[i], 3) == 0) return i + 1;
    }
    return -1;
  }

 private:
  const char* text_;
  size_t length_;
};

struct FieldPositions {
  size_t day, month, year, time;
};

}  // namespace
}  // namespace System_Time

namespace Tarnwick::Time {

int ToHTTPDate(int64_t time, char* buffer, size_t size) {
  TimeRec rec;
  BreakTime(time, rec);
  return String::Format(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", System_Time::k_dayOfWeek[rec.weekday],
                       rec.day, System_Time::k_month[rec.month - 1], rec.year, rec.hour, rec.minute, rec.second);
}

int64_t FromHTTPDate(const char* text) {
  if (!text) return 0;
  const System_Time::TextView view(text);
  System_Time::FieldPositions at;
  if (view.At(3) == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    at = {8, 4, 20, 11};
  } else if (view.At(3) == ',') {
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    at = {5, 8, 12, 17};
  } else {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; the part from the comma on
    // has a fixed length.
    const char* comma = std::strchr(text, ',');
    if (!comma || std::strlen(comma) != 24) return 0;
    const size_t c = static_cast<size_t>(comma - text);
    at = {c + 2, c + 5, c + 9, c + 12};
  }

  TimeRec rec{};
  rec.month = view.Month(at.month);
  if (rec.month < 0) return 0;
  rec.day = view.Number(at.day);
  rec.hour = view.Number(at.time);
  rec.minute = view.Number(at.time + 3);
  rec.second = view.Number(at.time + 6);
  rec.year = view.Number(at.year);
  if (!std::isdigit(static_cast<unsigned char>(view.At(at.year + 2)))) {
    rec.year += rec.year < 69 ? 2000 : 1900;
  }
  return MakeTime(rec);
}

}  // namespace Tarnwick::Time
