// Conversions between library time and calendar, Unix and Windows times.
//
// Seconds are 64-bit throughout (the host's time_t), so every library time
// has a calendar date. Every conversion whose result type is narrower than
// its argument's range saturates at the result's limits. The thresholds of
// `ToUnixTime` are the ones stored time values have always been converted
// with (the upper one lies 46,592 ns below 2038-01-19 03:14:07); the others
// are the first arguments whose exact result no longer fits.
#include "Tarnwick/Time.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace Tarnwick::Time {
namespace {

constexpr int64_t kNs = 1'000'000'000;

// Division and remainder rounding toward minus infinity.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Library time of Unix seconds plus nanoseconds, saturating. The
// nanoseconds are folded into the seconds first, and negative seconds are
// scaled one second short of their value, so that every sum that fits in
// library time is reached without an intermediate overflow.
int64_t FromUnixParts(int64_t unixSeconds, int64_t nanoseconds) {
  int64_t seconds = unixSeconds - kUnixEpochOffsetSeconds;
  if (__builtin_add_overflow(seconds, FloorDiv(nanoseconds, kNs), &seconds)) {
    return nanoseconds > 0 ? INT64_MAX : INT64_MIN;
  }
  int64_t fraction = FloorMod(nanoseconds, kNs);
  if (seconds < 0) {
    seconds += 1;
    fraction -= kNs;
  }
  int64_t scaled;
  if (__builtin_mul_overflow(seconds, kNs, &scaled)) return seconds > 0 ? INT64_MAX : INT64_MIN;
  return SaturatingAdd(scaled, fraction);
}

// The local zone's offset from UTC now, in nanoseconds.
int64_t LocalOffset() {
  const time_t now = time(nullptr);
  tm local;
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * kNs;
}

}  // namespace

void BreakTime(int64_t time, TimeRec& rec) {
  const time_t seconds = FloorDiv(time, kNs) + kUnixEpochOffsetSeconds;
  tm parts{};
  gmtime_r(&seconds, &parts);  // cannot fail: library time spans only 1707 to 2292
  rec.year = parts.tm_year + 1900;
  rec.month = parts.tm_mon + 1;
  rec.day = parts.tm_mday;
  rec.hour = parts.tm_hour;
  rec.minute = parts.tm_min;
  rec.second = parts.tm_sec;
  rec.nanosecond = static_cast<int32_t>(FloorMod(time, kNs));
  rec.weekday = parts.tm_wday;
  rec.yearDay = parts.tm_yday;
}

int64_t MakeTime(const TimeRec& rec) {
  tm parts{};
  const int64_t year = int64_t{rec.year} - 1900;
  parts.tm_year = year < INT_MIN ? INT_MIN : static_cast<int>(year);
  parts.tm_mon = rec.month - 1;
  parts.tm_mday = rec.day;
  parts.tm_hour = rec.hour;
  parts.tm_min = rec.minute;
  parts.tm_sec = rec.second;
  errno = 0;
  const time_t seconds = timegm(&parts);
  if (seconds == -1 && errno == EOVERFLOW) return rec.year >= 2000 ? INT64_MAX : INT64_MIN;
  return FromUnixParts(seconds, rec.nanosecond);
}

int64_t LocalBias(int64_t time) { return SaturatingAdd(time, LocalOffset()); }

int64_t UTCBias(int64_t time) { return SaturatingAdd(time, -LocalOffset()); }

int64_t FromUnixTime(int32_t seconds) { return int64_t{seconds} * kNs - kUnixEpochOffsetNanoseconds; }

int32_t ToUnixTime(int64_t time) {
  if (time <= -3'094'168'448'000'000'000) return INT32_MIN;
  if (time >= 1'200'798'846'999'953'408) return INT32_MAX;
  return static_cast<int32_t>((time + kUnixEpochOffsetNanoseconds) / kNs);
}

int64_t FromUnixTime64(int64_t seconds) {
  if (seconds < -8'276'687'236) return INT64_MIN;
  if (seconds >= 10'170'056'837) return INT64_MAX;
  return (seconds - kUnixEpochOffsetSeconds) * kNs;
}

int64_t ToUnixTime64(int64_t time) { return FloorDiv(time, kNs) + kUnixEpochOffsetSeconds; }

int64_t FromWin32FileTime(uint64_t fileTime) {
  if (fileTime < 33'677'863'631'452'242) return INT64_MIN;
  if (fileTime >= 218'145'304'368'547'759) return INT64_MAX;
  return (static_cast<int64_t>(fileTime) - static_cast<int64_t>(kWin32FileTimeOf2000)) * 100;
}

uint64_t ToWin32FileTime(int64_t time) {
  return static_cast<uint64_t>(FloorDiv(time, 100) + static_cast<int64_t>(kWin32FileTimeOf2000));
}

}  // namespace Tarnwick::Time
