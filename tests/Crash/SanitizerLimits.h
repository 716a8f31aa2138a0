// What the thread sanitizer changes for these suites: it holds a signal
// sent to a thread until that thread next enters its runtime, and hands the
// handler the registers of that moment, inside the runtime. A thread parked
// for a stack walk is then caught in the sanitizer's own code (kept without
// frame pointers), and a thread that waits outside it is not caught at all.
// The cases that walk or sample other threads are left to the other builds.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TARNWICK_THREAD_SANITIZER 1
#endif

namespace CrashTests {

inline constexpr bool kSignalsReachThreadsAtOnce =
#ifdef TARNWICK_THREAD_SANITIZER
    false;
#else
    true;
#endif

}  // namespace CrashTests

#define SKIP_WHERE_SIGNALS_ARE_HELD()                                                      \
  do {                                                                                     \
    if (!CrashTests::kSignalsReachThreadsAtOnce)                                           \
      GTEST_SKIP() << "the thread sanitizer holds signals to threads until they enter it"; \
  } while (false)
