/*
 * Checks the conversions between library time, a signed 64-bit count of nanoseconds from
 * 2000-01-01 00:00 UTC, and calendar fields, Unix seconds, Windows file time, HTTP dates and local
 * time. Most conversions are tested in both directions, with values placed on either side of the
 * points where they round or saturate. The last test compares the running clocks with each other
 * and with the system's, allowing for the time that passes between two readings.
 */
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace Time = Tarnwick::Time;

namespace {

// Nanoseconds in a second, the factor between library time and whole seconds.
constexpr int64_t kNs = 1'000'000'000;

// Takes the fields in the order TimeRec declares them. Month and day count from 1, weekday from 0
// for Sunday, and yearDay from 0 for 1 January.
Time::TimeRec Rec(int y, int mo, int d, int h, int mi, int s, int ns, int wd, int yd) {
  return Time::TimeRec{y, mo, d, h, mi, s, ns, wd, yd};
}

// Turns all nine fields into text, so one string comparison covers the whole record and a failure
// prints both dates readably.
std::string Show(const Time::TimeRec& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09d wd=%d yd=%d", r.year, r.month, r.day, r.hour,
                r.minute, r.second, r.nanosecond, r.weekday, r.yearDay);
  return text;
}

// Sets TZ for one test and puts the previous zone back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copies the old value, because the setenv below may invalidate the pointer getenv returned.
    // The flag tells a TZ that was set but empty from one that was not set.
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed variable; the destructor does the same after
    // restoring it.
    tzset();
  }
  ~ScopedZone() {
    if (hadOld_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace

// Runs each case both ways. Times before 2000 are negative and must round down: -1 is the last
// nanosecond of 1999, not a negative fraction of 2000. The leap rule shows in yearDay, where 29
// February 2096 and 1 March 2100 are both 59.
TEST(TimeBreakTime, CalendarTable) {
  struct Case {
    int64_t time;
    Time::TimeRec expected;
  } cases[] = {
      {0, Rec(2000, 1, 1, 0, 0, 0, 0, 6, 0)},
      {-1, Rec(1999, 12, 31, 23, 59, 59, 999'999'999, 5, 364)},
      {Time::FromUnixTime(0) - 1, Rec(1969, 12, 31, 23, 59, 59, 999'999'999, 3, 364)},
      {-162'573'023'000'000'000, Rec(1994, 11, 6, 8, 49, 37, 0, 0, 309)},
      // Past the 32-bit Unix limit, a leap day and a century that is no leap year.
      {1'200'798'848'000'000'000, Rec(2038, 1, 19, 3, 14, 8, 0, 2, 18)},
      {3'034'713'599'000'000'007, Rec(2096, 2, 29, 23, 59, 59, 7, 3, 59)},
      {3'160'857'600'000'000'000, Rec(2100, 3, 1, 0, 0, 0, 0, 1, 59)},
      // The ends of library time.
      {INT64_MAX, Rec(2292, 4, 10, 23, 47, 16, 854'775'807, 0, 100)},
      {INT64_MIN, Rec(1707, 9, 22, 0, 12, 43, 145'224'192, 4, 264)},
  };
  for (const Case& c : cases) {
    Time::TimeRec rec;
    Time::BreakTime(c.time, rec);
    EXPECT_EQ(Show(rec), Show(c.expected)) << c.time;
    EXPECT_EQ(Time::MakeTime(rec), c.time) << Show(rec);
  }
}

TEST(TimeBreakTime, MakeTimeGivesBackEveryTime) {
  // 1970 to beyond 2038 in steps that visit every time of day and every
  // nanosecond digit.
  const int64_t from = Time::FromUnixTime(0);
  const int64_t to = Time::FromUnixTime64(4'200'000'000);
  // Each step is 2 days, 12:59:59 and 123'456'789 ns, so the date, the time of day and the
  // fraction all shift from one sample to the next.
  for (int64_t t = from; t < to; t += 86'399 * kNs + 123'456'789 + 37 * kNs * 3600) {
    Time::TimeRec rec;
    Time::BreakTime(t, rec);
    ASSERT_EQ(Time::MakeTime(rec), t) << Show(rec);
  }
}

TEST(TimeBreakTime, MakeTimeNormalisesAndSaturates) {
  // Fields outside their ranges roll over; weekday and yearDay are ignored.
  EXPECT_EQ(Time::MakeTime(Rec(1999, 12, 32, 0, 0, 0, 0, 0, 0)), 0);
  EXPECT_EQ(Time::MakeTime(Rec(2000, 1, 1, 0, 0, 0, 0, 3, 200)), 0);
  EXPECT_EQ(Time::MakeTime(Rec(9999, 1, 1, 0, 0, 0, 0, 0, 0)), INT64_MAX);
  EXPECT_EQ(Time::MakeTime(Rec(1000, 1, 1, 0, 0, 0, 0, 0, 0)), INT64_MIN);
  // The extreme years check that the arithmetic on the year itself saturates instead of wrapping
  // round.
  EXPECT_EQ(Time::MakeTime(Rec(INT32_MAX, 1, 1, 0, 0, 0, 0, 0, 0)), INT64_MAX);
  EXPECT_EQ(Time::MakeTime(Rec(INT32_MIN, 1, 1, 0, 0, 0, 0, 0, 0)), INT64_MIN);
}

TEST(TimeConversion, UnixAndWindowsThresholds) {
  // ToUnixTime: 32-bit, truncating toward zero, saturating at its thresholds.
  EXPECT_EQ(Time::ToUnixTime(-1), 946'684'799);
  // Truncation toward zero turns one nanosecond before 1970 into 0, whereas the floor division of
  // ToUnixTime64 below gives -1.
  EXPECT_EQ(Time::ToUnixTime(Time::FromUnixTime(0) - 1), 0);
  EXPECT_EQ(Time::ToUnixTime(1'200'798'846'999'953'407), 2'147'483'646);
  // The upper threshold lies 46'592 ns before the second that INT32_MAX stands for, so this value
  // already saturates while the nanosecond before it still truncates to 2'147'483'646.
  EXPECT_EQ(Time::ToUnixTime(1'200'798'846'999'953'408), INT32_MAX);
  EXPECT_EQ(Time::ToUnixTime(1'200'798'848'000'000'000), INT32_MAX);
  EXPECT_EQ(Time::ToUnixTime(INT64_MAX), INT32_MAX);
  EXPECT_EQ(Time::ToUnixTime(-3'094'168'448'000'000'000 + 1), -2'147'483'647);
  EXPECT_EQ(Time::ToUnixTime(-3'094'168'448'000'000'000), INT32_MIN);
  EXPECT_EQ(Time::ToUnixTime(INT64_MIN), INT32_MIN);

  EXPECT_EQ(Time::FromUnixTime(0), -946'684'800 * kNs);
  EXPECT_EQ(Time::FromUnixTime(INT32_MAX), 1'200'798'847 * kNs);
  EXPECT_EQ(Time::FromUnixTime(INT32_MIN), -3'094'168'448 * kNs);

  // 64-bit Unix seconds: floor division, saturation at the ends.
  EXPECT_EQ(Time::ToUnixTime64(-1), 946'684'799);
  EXPECT_EQ(Time::ToUnixTime64(Time::FromUnixTime(0) - 1), -1);
  EXPECT_EQ(Time::ToUnixTime64(1'200'798'848'000'000'000), 2'147'483'648);
  EXPECT_EQ(Time::FromUnixTime64(2'147'483'648), 1'200'798'848'000'000'000);
  // The last whole second that fits: -8'276'687'236 - 946'684'800 = -9'223'372'036. One second
  // further would pass INT64_MIN, so the next line saturates.
  EXPECT_EQ(Time::FromUnixTime64(-8'276'687'236), -9'223'372'036 * kNs);
  EXPECT_EQ(Time::FromUnixTime64(-8'276'687'237), INT64_MIN);
  EXPECT_EQ(Time::FromUnixTime64(10'170'056'836), 9'223'372'036 * kNs);
  EXPECT_EQ(Time::FromUnixTime64(10'170'056'837), INT64_MAX);

  // Windows file time.
  EXPECT_EQ(Time::ToWin32FileTime(0), Time::kWin32FileTimeOf2000);
  // File time counts steps of 100 ns, and a part of a step rounds down, so -1 ns falls into the
  // step before 2000.
  EXPECT_EQ(Time::ToWin32FileTime(-1), 125'911'583'999'999'999u);
  EXPECT_EQ(Time::ToWin32FileTime(INT64_MIN), 33'677'863'631'452'241u);
  EXPECT_EQ(Time::ToWin32FileTime(INT64_MAX), 218'145'304'368'547'758u);
  EXPECT_EQ(Time::FromWin32FileTime(Time::kWin32FileTimeOf2000), 0);
  // Here the step rounded down from INT64_MIN starts before library time does, so converting it
  // back saturates. The next step is the first one that fits.
  EXPECT_EQ(Time::FromWin32FileTime(33'677'863'631'452'241), INT64_MIN);
  EXPECT_EQ(Time::FromWin32FileTime(33'677'863'631'452'242), -9'223'372'036'854'775'800);
  EXPECT_EQ(Time::FromWin32FileTime(218'145'304'368'547'758), 9'223'372'036'854'775'800);
  EXPECT_EQ(Time::FromWin32FileTime(218'145'304'368'547'759), INT64_MAX);
  EXPECT_EQ(Time::FromWin32FileTime(0), INT64_MIN);
}

TEST(TimeHTTPDate, ThreeFormsAndTwoDigitYears) {
  const int64_t expected = Time::FromUnixTime(784'111'777);  // 1994-11-06 08:49:37
  EXPECT_EQ(Time::FromHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(Time::FromHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(Time::FromHTTPDate("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(Time::FromHTTPDate("sun, 06 NOV 1994 08:49:37 GMT"), expected);

  // Two-digit years turn over between 68 and 69: 68 is read as 2068, 69 as 1969. The day name is
  // not checked against the date, as 6 November 2068 is a Tuesday.
  EXPECT_EQ(Time::FromHTTPDate("Sunday, 06-Nov-68 08:49:37 GMT"), 2'172'732'577 * kNs);
  EXPECT_EQ(Time::FromHTTPDate("Thursday, 06-Nov-69 08:49:37 GMT"), -951'491'423 * kNs);
  // Past 2038.
  EXPECT_EQ(Time::FromHTTPDate("Mon, 01 Mar 2100 00:00:00 GMT"), 3'160'857'600 * kNs);
}

// Zero is also the valid time 2000-01-01 00:00:00, so the result alone cannot tell a caller that
// the text was rejected.
TEST(TimeHTTPDate, UnrecognisedTextGivesZero) {
  const char* rejected[] = {
      nullptr,
      "",
      "Sun",
      "Sun,",
      "Sun ",
      "Sunday 06-Nov-94 08:49:37 GMT",   // neither comma nor blank as fourth character
      "Sunday, 06-Nov-94 08:49:37 GMT+",  // RFC 850 tail of 25 characters
      "Sunday, 06-Nov-94 08:49:37 GM",    // and of 23
      "Sun, 06 Foo 1994 08:49:37 GMT",    // no such month
      "Sun Xyz  6 08:49:37 1994",
      "Sun, 06 No",                        // month cut off by the end of the text
  };
  for (const char* text : rejected) EXPECT_EQ(Time::FromHTTPDate(text), 0) << (text ? text : "(null)");
}

TEST(TimeHTTPDate, WritesRFC1123AndReadsItBack) {
  char text[64];
  EXPECT_EQ(Time::ToHTTPDate(0, text, sizeof text), 29);
  EXPECT_STREQ(text, "Sat, 01 Jan 2000 00:00:00 GMT");

  const int64_t times[] = {-162'573'023'000'000'000, 1'200'798'848'999'999'999, 3'034'713'599'000'000'000};
  for (int64_t t : times) {
    ASSERT_GT(Time::ToHTTPDate(t, text, sizeof text), 0);
    // HTTP dates hold whole seconds, so the fraction is dropped from the expected value. The
    // remainder is zero for the one negative sample, which keeps truncation and rounding down the
    // same here.
    EXPECT_EQ(Time::FromHTTPDate(text), t - t % kNs) << text;
  }

  // Cut to the buffer, always terminated.
  char small[10];
  // Returns the full length of 29 even though only nine characters and the terminator fit, so a
  // result not below the buffer size means the text was cut.
  EXPECT_EQ(Time::ToHTTPDate(0, small, sizeof small), 29);
  EXPECT_STREQ(small, "Sat, 01 J");
  EXPECT_EQ(Time::ToHTTPDate(0, nullptr, 10), 0);
}

TEST(TimeLocalBias, UsesTheZonesCurrentOffset) {
  {
    // POSIX zone strings give the offset with the sign reversed: -9 is nine hours ahead of UTC, so
    // LocalBias adds them and UTCBias takes them off.
    ScopedZone zone("JST-9");  // no daylight saving
    EXPECT_EQ(Time::LocalBias(0), 9 * 3600 * kNs);
    EXPECT_EQ(Time::UTCBias(9 * 3600 * kNs), 0);
    EXPECT_EQ(Time::LocalBias(INT64_MAX), INT64_MAX);  // saturates
    EXPECT_EQ(Time::UTCBias(INT64_MIN), INT64_MIN);
  }
  {
    ScopedZone zone("UTC0");
    EXPECT_EQ(Time::LocalBias(12345), 12345);
  }
  {
    // The offset in force now, whatever the time converted.
    ScopedZone zone("EST5EDT,M3.2.0,M11.1.0");
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(Time::LocalBias(0), local.tm_gmtoff * kNs);
    // 180 days from 0 is late June 2000, when this zone has daylight saving, while 0 itself is in
    // winter. Both must still get the same offset.
    EXPECT_EQ(Time::LocalBias(180 * 86400 * kNs), 180 * 86400 * kNs + local.tm_gmtoff * kNs);
  }
}

TEST(TimeClocks, CountersAgreeAndAdvance) {
  EXPECT_EQ(Time::GetTimeElapsed(4'294'967'280u, 16), 31u);
  EXPECT_EQ(Time::GetTimeElapsed(5, 10), 5u);
  EXPECT_EQ(Time::GetTimeElapsed(10, 10), 0u);

  EXPECT_EQ(Time::GetCycleRate(), 1'000'000'000u);
  EXPECT_EQ(Time::CyclesToNanoseconds(12345), 12345u);

  // Read from the finest unit to the coarsest, one after the other, so each later reading may be
  // slightly ahead but not behind.
  const uint64_t ns = Time::Nanoseconds();
  const uint64_t us = Time::Microseconds();
  const uint32_t ms = Time::Milliseconds();
  const uint32_t s = Time::Seconds();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us - ns / 1000, 1'000'000u);
  EXPECT_LE(Time::GetTimeElapsed(static_cast<uint32_t>(us / 1000), ms), 1000u);
  // The subtraction is unsigned, so a seconds counter that lagged behind would wrap to a huge
  // value and fail as well.
  EXPECT_LE(s - us / 1'000'000, 1u);

  timespec boot;
  clock_gettime(CLOCK_MONOTONIC, &boot);
  EXPECT_LE(static_cast<uint64_t>(boot.tv_sec) - s, 1u);

  // The wall clock, read once and carried on by the monotonic clock.
  const int64_t before = Time::GetTimestamp();
  const int64_t unixNow = Time::FromUnixTime64(time(nullptr));
  // time() drops the fraction of a second and is read a little later, hence the tolerance of two
  // seconds.
  EXPECT_LT(std::llabs(before - unixNow), 2 * kNs);
  EXPECT_LE(before, Time::GetTimestamp());
}
