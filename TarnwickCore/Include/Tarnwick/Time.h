// Tarnwick::Time — the library's clocks and time conversions.
//
// Library time is a signed 64-bit count of nanoseconds since 2000-01-01
// 00:00:00 UTC; every time stamp of the program is one. It spans the years
// 1707 to 2292. `TimeRec` is its broken-down (calendar) form.
//
// All clocks derive from one monotonic tick counter read once at first use:
// `GetTimestamp` is the wall-clock time taken at that moment plus the
// monotonic time elapsed since, so it never jumps when the system clock is
// changed. The elapsed counters (`Nanoseconds` to `Seconds`) count from the
// machine's own monotonic origin and are meant for differences only; the
// 32-bit ones wrap, so take differences in unsigned arithmetic.
//
// Conversions work in 64-bit seconds, so every library time converts to and
// from a calendar date. Conversions into narrower types saturate at their
// limits. Nothing here fails or allocates; every function may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Time {

// Unix time of 2000-01-01 00:00:00 UTC.
inline constexpr int64_t kUnixEpochOffsetSeconds = 946'684'800;
inline constexpr int64_t kUnixEpochOffsetNanoseconds = kUnixEpochOffsetSeconds * 1'000'000'000;
// Windows file time (100 ns units since 1601-01-01) of 2000-01-01 00:00:00 UTC.
inline constexpr uint64_t kWin32FileTimeOf2000 = 125'911'584'000'000'000;

// A UTC or local calendar time; all fields are plain numbers, nothing is
// normalised.
struct TimeRec {
  int32_t year;        // full year, e.g. 2013
  int32_t month;       // 1 to 12
  int32_t day;         // 1 to 31
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t nanosecond;  // 0 to 999,999,999
  int32_t weekday;     // 0 = Sunday
  int32_t yearDay;     // 0-based day of the year

  bool operator==(const TimeRec&) const = default;
};

// Wall-clock library time now.
int64_t GetTimestamp();

// Elapsed counters of the monotonic clock (origin: machine start).
uint64_t Nanoseconds();
uint64_t Microseconds();
uint32_t Milliseconds();  // low 32 bits: wraps after 49.7 days
uint32_t Seconds();

// The raw tick counter, its rate in ticks per second and a tick count (or
// difference) in nanoseconds.
uint64_t GetCycle();
uint64_t GetCycleRate();
uint64_t CyclesToNanoseconds(uint64_t cycles);

// End minus start of two 32-bit counter readings, across one wrap: when start
// is above end the result is end + (4,294,967,295 − start), one less than the
// modular difference.
uint32_t GetTimeElapsed(uint32_t start, uint32_t end);

// The UTC calendar time of a library time, and back. `MakeTime` ignores
// `weekday` and `yearDay`, accepts fields outside their ranges the way the C
// library's `timegm` normalises them, and saturates at the ends of library
// time.
void BreakTime(int64_t time, TimeRec& rec);
int64_t MakeTime(const TimeRec& rec);

// A library time shifted by the local time zone's current offset from UTC
// (`LocalBias`: UTC to local; `UTCBias`: local to UTC). The offset is the
// one in force now, whatever the time being converted.
int64_t LocalBias(int64_t time);
int64_t UTCBias(int64_t time);

// Unix seconds. `ToUnixTime` saturates at the 32-bit limits and truncates
// toward zero between them; `ToUnixTime64` rounds toward minus infinity;
// `FromUnixTime64` saturates at the ends of library time.
int64_t FromUnixTime(int32_t seconds);
int32_t ToUnixTime(int64_t time);
int64_t FromUnixTime64(int64_t seconds);
int64_t ToUnixTime64(int64_t time);

// Windows file time. `FromWin32FileTime` saturates at the ends of library
// time; `ToWin32FileTime` rounds toward minus infinity.
int64_t FromWin32FileTime(uint64_t fileTime);
uint64_t ToWin32FileTime(int64_t time);

// Writes the RFC 1123 form ("Sat, 01 Jan 2000 00:00:00 GMT") into the
// buffer, cut to its size and always terminated (`String::Format`); returns
// the length of the whole date, 0 for a null buffer or size 0.
int ToHTTPDate(int64_t time, char* buffer, size_t size);

// Reads any of the three date forms of HTTP (RFC 1123, RFC 850 and asctime).
// Two-digit years below 69 are 20xx, the others 19xx. Returns 0 for a null
// text, a text of none of the forms or a month name that is not one of the
// twelve.
int64_t FromHTTPDate(const char* text);

}  // namespace Tarnwick::Time
