// The core log against real files in a private folder, on a clock of the
// test's own.
//
// The log is process-wide and starts once, so every test runs its scenario
// in a forked child with a fresh log whose clock starts at a known moment;
// the child's failures are printed as they happen and reported through its
// exit status. The child leaves through exit(), so the log's shutdown at
// process exit runs (and is leak-checked) in every test.
#include "Tarnwick/Log.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Time.h"
#include "System/Log/SystemLog.h"
#include "System/Time/TimerClock.h"
#include "Support/Files.h"
#include "Support/Forked.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Log = Tarnwick::Log;
namespace Time = Tarnwick::Time;
namespace fs = std::filesystem;
using TestSupport::ReadFile;

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kDay = 86'400'000 * kMs;

// 2013-05-07 08:09:10.123456789 UTC.
int64_t StartTime() { return Time::MakeTime(Time::TimeRec{2013, 5, 7, 8, 9, 10, 123'456'789, 0, 0}); }

// A clock that moves only when the test says so. Sleepers wake once the
// time has reached the end of their sleep; `FreeRun` lets every sleep end
// at once, so the log's thread can leave at exit.
class ManualClock final : public System_Time::TimerClock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}

  int64_t Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void Sleep(uint32_t milliseconds) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
    const int64_t until = now_ + milliseconds * kMs;
    changed_.wait(lock, [&] { return now_ >= until || freeRunning_; });
    if (freeRunning_) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Advance(int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    now_ += milliseconds * kMs;
    changed_.notify_all();
  }

  size_t Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Waits until the sleeper has begun its n-th sleep.
  bool AwaitSleeps(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }

  // Advances and waits until the log's thread has woken, done what it does
  // and gone back to sleep.
  bool AdvanceOnePass(int64_t milliseconds) {
    const size_t before = Sleeps();
    Advance(milliseconds);
    return AwaitSleeps(before + 1);
  }

  void FreeRun() {
    std::lock_guard lock(mutex_);
    freeRunning_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_;
  size_t sleeps_ = 0;
  bool freeRunning_ = false;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether this process has the file open (its descriptors, as the system
// lists them).
bool IsOpen(const std::string& path) {
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(path, error);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError) == wanted) return true;
  }
  return false;
}

// printf into a string.
template <class... Arguments>
std::string Formatted(const char* format, Arguments... arguments) {
  char text[512];
  std::snprintf(text, sizeof text, format, arguments...);
  return text;
}

std::string ComputerName() {
  char name[256];
  Tarnwick::Process::GetComputerName(name, sizeof name);
  return name;
}

const char* const kRule = "#-----------------------------------------------------------\n";

std::string Preamble() {
  return std::string("\n") + kRule + "# System started at 2013-05-07 08:09:10.1234\n# system: " + ComputerName() +
         "\n" + kRule;
}

std::string DayHeader(const char* date) {
  return std::string("\n") + kRule + "# " + date + "\n# system: " + ComputerName() + "\n" + kRule;
}

class LogTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Runs the scenario in a child process with a fresh log on a clock that
  // starts at `StartTime()`.
  void Isolated(const std::function<void(ManualClock&)>& scenario) {
    const int code = TestSupport::RunForked([&]() -> int {
      alarm(60);
      // Timer threads keep their clock to the end, so it is never freed.
      auto* clock = new ManualClock(StartTime());
      System_Time::SetTimerClock(clock);
      scenario(*clock);
      clock->FreeRun();
      std::fflush(nullptr);
      std::exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(code, 0) << "the child's exit code";
  }

  // Points the log folder of every class that has its own at the test's
  // folder (classes from 5 on fall back on class 0's).
  void LogHere() const {
    for (int32_t c = 0; c <= 4; ++c) Log::SetPref(c, Log::kPrefLogDir, dir_.c_str());
  }

  std::string Path(const std::string& name) const { return folder_ / name; }

  TestSupport::TempDir folder_;
  const std::string dir_ = folder_.path();
};

// ---- Records, preamble and day header -------------------------------------------

TEST_F(LogTest, TwoRecordsOneOpenOnePreambleTwoStampedLines) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    Log::Printf(0, "a.log", "first %d\n", 1);
    EXPECT_TRUE(IsOpen(Path("a.log")));
    clock.Advance(250);
    Log::Printf(0, "a.log", "second %s\n", "two");
    EXPECT_EQ(ReadFile(Path("a.log")), Preamble() + "08:09:10.1234 first 1\n08:09:10.3734 second two\n");
  });
}

TEST_F(LogTest, AfterFlushFilesReopenWithoutHeadersAndADeletedFileGetsADayHeader) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    Log::Printf(0, "a.log", "one\n");
    Log::Printf(1, "b.log", "bee\n");
    Log::Flush(0);
    EXPECT_FALSE(IsOpen(Path("a.log")));
    EXPECT_FALSE(IsOpen(Path("b.log")));

    Log::Printf(0, "a.log", "two\n");
    EXPECT_EQ(ReadFile(Path("a.log")), Preamble() + "08:09:10.1234 one\n08:09:10.1234 two\n");

    Log::Flush(0);
    fs::remove(Path("a.log"));
    clock.Advance(kDay / kMs);
    Log::Printf(0, "a.log", "three\n");
    EXPECT_EQ(ReadFile(Path("a.log")), DayHeader("2013-05-08") + "08:09:10.1234 three\n");
  });
}

TEST_F(LogTest, RawRecordsAndSwitchingBetweenRawAndText) {
  Isolated([&](ManualClock&) {
    LogHere();
    const char bytes[] = {'x', '\0', 'y', '\n'};
    Log::Write(0, "raw.log", bytes, sizeof bytes);
    Log::Printf(0, "raw.log", "text\n");
    Log::Write(0, "raw.log", "z\n", 2);
    EXPECT_EQ(ReadFile(Path("raw.log")), Preamble() + "08:09:10.1234 " + std::string(bytes, sizeof bytes) +
                                             "08:09:10.1234 text\n08:09:10.1234 z\n");
  });
}

TEST_F(LogTest, HeadersComeFromTheClassProcedures) {
  Isolated([&](ManualClock&) {
    LogHere();
    Log::SetPref(6, Log::kPrefPreamble, +[]() -> char* { return Tarnwick::String::Duplicate("<pre>\n"); });
    Log::SetPref(6, Log::kPrefDayHeader, +[]() -> char* { return Tarnwick::String::Duplicate("<day>\n"); });
    Log::SetPref(6, Log::kPrefNoTimestamp, true);
    Log::Printf(6, "custom.log", "r1\n");
    Log::Flush(6);
    fs::remove(Path("custom.log"));
    Log::Printf(6, "custom.log", "r2\n");
    EXPECT_EQ(ReadFile(Path("custom.log")), "<day>\nr2\n");
    // A class without procedures of its own uses class 0's.
    Log::Printf(7, "plain.log", "r3\n");
    EXPECT_EQ(ReadFile(Path("plain.log")), Preamble() + "08:09:10.1234 r3\n");
  });
}

TEST_F(LogTest, FilesAreCreated0644WhateverTheUmask) {
  Isolated([&](ManualClock&) {
    umask(0);
    LogHere();
    Log::Printf(0, "Logs/perm.log", "x\n");
    struct stat st{};
    ASSERT_EQ(stat(Path("Logs/perm.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(Path("Logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  });
}

TEST_F(LogTest, AFileThatCannotBeOpenedDropsTheRecordAndTheNextOneTriesAgain) {
  Isolated([&](ManualClock&) {
    LogHere();
    // A file stands where the log's folder would be created.
    std::ofstream(Path("blocked")) << "not a folder";
    Log::Printf(0, "blocked/x.log", "lost\n");
    fs::remove(Path("blocked"));
    Log::Printf(0, "blocked/x.log", "kept\n");
    EXPECT_EQ(ReadFile(Path("blocked/x.log")), Preamble() + "08:09:10.1234 kept\n");
  });
}

// ---- The 16 entries ------------------------------------------------------------------

TEST_F(LogTest, ASeventeenthNameTakesTheLeastRecentlyWrittenEntry) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    auto name = [](int i) { return Formatted("n%d.log", i); };
    for (int i = 0; i < 16; ++i) {
      Log::Printf(0, name(i).c_str(), "r\n");
      clock.Advance(10);
    }
    Log::Printf(0, name(3).c_str(), "again\n");  // n0 is now the oldest, n1 next
    // Every entry open: the oldest open one is closed and reused.
    Log::Printf(0, "n16.log", "r\n");
    EXPECT_FALSE(IsOpen(Path("n0.log")));
    EXPECT_TRUE(IsOpen(Path("n1.log")));
    EXPECT_TRUE(IsOpen(Path("n16.log")));
    // The reused entry already gave a preamble: a new file gets a day header.
    EXPECT_EQ(ReadFile(Path("n16.log")), DayHeader("2013-05-07") + "08:09:10.2834 r\n");

    // With every file closed, the closed entry written longest ago goes.
    Log::Flush(0);
    clock.Advance(10);
    Log::Printf(0, "n17.log", "r\n");
    const System_Log::LogEntry* entries = System_Log::s_LogGlobals.entries;
    int holders17 = 0, holders1 = 0;
    for (int i = 0; i < System_Log::kMaxOpenLogs; ++i) {
      holders17 += Tarnwick::String::Equal(entries[i].name, "n17.log");
      holders1 += Tarnwick::String::Equal(entries[i].name, "n1.log");
    }
    EXPECT_EQ(holders17, 1);
    EXPECT_EQ(holders1, 0);
    // An existing file that comes back through a reused entry gets no header.
    Log::Printf(0, name(0).c_str(), "back\n");
    EXPECT_EQ(ReadFile(Path("n0.log")), Preamble() + "08:09:10.1234 r\n08:09:10.2934 back\n");
  });
}

TEST_F(LogTest, LongNamesOutgrowTheArenaAndKeepTheirFiles) {
  Isolated([&](ManualClock&) {
    LogHere();
    // 16 entries of about 2 × 280 bytes each need more than the first 4096
    // bytes; cycling through 40 names rebuilds the arena again and again.
    const std::string folder(200, 'd');
    auto name = [&](int i) {
      return Formatted("%s/%s%d.log", folder.c_str(), std::string(60, char('a' + i % 26)).c_str(), i);
    };
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 40; ++i) Log::Printf(0, name(i).c_str(), "%d.%d\n", round, i);
    }
    for (int i = 0; i < 40; ++i) {
      const std::string text = ReadFile(Path(name(i)));
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(Count(text, Formatted(" %d.%d\n", round, i)), 1u) << i;
      }
    }
    EXPECT_GT(System_Log::s_LogGlobals.arenaSize, System_Log::kArenaSize);
  });
}

// ---- Names ---------------------------------------------------------------------------

TEST_F(LogTest, ExpandPrefixesAndPatterns) {
  Isolated([&](ManualClock&) {
    char appDir[1024];
    ASSERT_TRUE(Tarnwick::Process::GetProcessDirectory(appDir, sizeof appDir));
    char out[1024];
    // The application's folder is the default base; nothing is created here.
    ASSERT_TRUE(Log::Expand(0, "Logs/x-%Y.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), std::string(appDir) + "Logs/x-130507.log");

    Log::SetPref(0, Log::kPrefLogDir, (dir_ + "/").c_str());
    Log::SetPref(6, Log::kPrefLogDir, "sub\\deeper");
    Log::SetPref(7, Log::kPrefLogDir, "/elsewhere/");
    const std::string d = dir_ + "/";
    struct Case {
      int32_t logClass;
      const char* name;
      std::string expected;
    } cases[] = {
        {0, "x-%T.log", d + "x-130507-080910.log"},
        {0, "100%%-%q%Yend%", d + "100%-130507end"},
        {0, "Logs\\win.log", d + "Logs/win.log"},
        {0, "/abs/dir/f.log", "/abs/dir/f.log"},
        {6, "/abs/f.log", "/abs/f.log"},
        {5, "f.log", d + "f.log"},             // no folder of its own: the base
        {6, "f.log", d + "sub/deeper/f.log"},  // relative class folder under the base
        {6, "in/f.log", d + "sub/deeper/in/f.log"},
        {7, "f.log", "/elsewhere/f.log"},  // absolute class folder alone
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(Log::Expand(c.logClass, c.name, out, sizeof out, false)) << c.name;
      EXPECT_EQ(std::string(out), c.expected) << c.logClass << " " << c.name;
    }
    // Folders without a trailing separator are joined with one.
    Log::SetPref(0, Log::kPrefLogDir, dir_.c_str());
    Log::SetPref(6, Log::kPrefLogDir, "sub");
    ASSERT_TRUE(Log::Expand(0, "f.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), d + "f.log");
    ASSERT_TRUE(Log::Expand(6, "f.log", out, sizeof out, false));
    EXPECT_EQ(std::string(out), d + "sub/f.log");
  });
}

TEST_F(LogTest, ExpandCreatesTheFoldersAndRefusesPathsThatDoNotFit) {
  Isolated([&](ManualClock&) {
    LogHere();
    char out[1024];
    ASSERT_TRUE(Log::Expand(0, "Logs/x-%Y.log", out, sizeof out, true));
    EXPECT_EQ(std::string(out), Path("Logs/x-130507.log"));
    EXPECT_TRUE(fs::is_directory(Path("Logs")));
    EXPECT_FALSE(fs::exists(out));

    // The file part stops 20 characters before the end of the buffer.
    std::vector<char> small(dir_.size() + 1 + 10 + 20);
    const std::string fits(10, 'f');
    EXPECT_TRUE(Log::Expand(0, fits.c_str(), small.data(), small.size(), false));
    EXPECT_FALSE(Log::Expand(0, (fits + "g").c_str(), small.data(), small.size(), false));
    EXPECT_EQ(std::string(small.data()), Path(fits));
    // A name longer than the log's path buffers is not cut and then used.
    const std::string huge(2000, 'h');
    EXPECT_FALSE(Log::Expand(0, huge.c_str(), out, sizeof out, false));
    Log::Printf(0, huge.c_str(), "never\n");
    EXPECT_TRUE(fs::is_empty(dir_ + "/Logs"));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 1u);  // only Logs
  });
}

// ---- Preferences and classes ------------------------------------------------------

TEST_F(LogTest, DisabledAndTimestampSwitches) {
  Isolated([&](ManualClock&) {
    LogHere();
    Log::Printf(3, "three.log", "class 3 starts disabled\n");
    EXPECT_FALSE(fs::exists(Path("three.log")));

    // The installer's switch: preference 3 of class 2.
    Log::SetPref(2, Log::kPrefDisabled, true);
    Log::Printf(2, "agentclient.log", "silenced\n");
    Log::Printf(5, "five.log", "still on\n");
    EXPECT_FALSE(fs::exists(Path("agentclient.log")));
    EXPECT_TRUE(fs::exists(Path("five.log")));

    // Class 0 silences every class.
    Log::SetPref(0, Log::kPrefDisabled, 3);  // bit 0 of the value
    Log::Printf(0, "zero.log", "x\n");
    Log::Printf(5, "five.log", "x\n");
    EXPECT_FALSE(fs::exists(Path("zero.log")));
    Log::SetPref(0, Log::kPrefDisabled, 2);  // bit 0 clear: on again
    Log::SetPref(2, Log::kPrefDisabled, false);
    Log::SetPref(0, Log::kPrefNoTimestamp, true);
    Log::Printf(2, "agentclient.log", "bare\n");
    Log::Printf(5, "five.log", "bare\n");
    EXPECT_EQ(ReadFile(Path("agentclient.log")), Preamble() + "bare\n");
    EXPECT_EQ(ReadFile(Path("five.log")), Preamble() + "08:09:10.1234 still on\nbare\n");
  });
}

TEST_F(LogTest, NewClassesAndUnknownPreferences) {
  Isolated([&](ManualClock&) {
    LogHere();
    EXPECT_EQ(Log::NewClass(), 6);
    EXPECT_EQ(Log::NewClass(), 7);
    Log::SetPref(40, Log::kPrefKeepOpenTime, 5);  // grows the table to hold it
    EXPECT_EQ(Log::NewClass(), 41);
    Log::SetPref(6, 8, "ignored");
    Log::SetPref(6, -1, "ignored");
    Log::Printf(6, "six.log", "six\n");
    EXPECT_EQ(ReadFile(Path("six.log")), Preamble() + "08:09:10.1234 six\n");
    // Bad classes do nothing.
    Log::Printf(-1, "neg.log", "x\n");
    Log::Printf(0, nullptr, "x\n");
    EXPECT_FALSE(fs::exists(Path("neg.log")));
  });
}

TEST_F(LogTest, ModeTextDecidesHowFilesOpen) {
  Isolated([&](ManualClock&) {
    LogHere();
    std::ofstream(Path("w.log")) << "old contents\n";
    Log::SetPref(6, Log::kPrefMode, "w");
    Log::SetPref(6, Log::kPrefNoTimestamp, true);
    Log::Printf(6, "w.log", "one\n");
    Log::Flush(6);
    // A file opened with a mode other than "a..." always counts as new.
    Log::Printf(6, "w.log", "two\n");
    EXPECT_EQ(ReadFile(Path("w.log")), DayHeader("2013-05-07") + "two\n");
    // Modes fopen would refuse open nothing.
    for (const char* bad : {"", "q", "+"}) {
      Log::SetPref(7, Log::kPrefMode, bad);
      Log::Printf(7, "bad.log", "x\n");
      EXPECT_FALSE(fs::exists(Path("bad.log"))) << bad;
    }
  });
}

// ---- The application callback class -------------------------------------------------

std::vector<std::pair<std::string, std::string>> g_appRecords;

TEST_F(LogTest, ClassFourGoesToTheApplicationCallbackOnly) {
  Isolated([&](ManualClock&) {
    LogHere();
    Log::Printf(Log::kAppLogClass, "app.log", "nobody listens\n");
    Log::SetAppLogCallback(+[](const char* name, const char* text) { g_appRecords.emplace_back(name, text); });
    Log::Printf(Log::kAppLogClass, "app.log", "hello %d", 4);
    Log::Write(Log::kAppLogClass, "app.log", "raw", 3);
    const std::string longText(3000, 'L');
    Log::Printf(Log::kAppLogClass, "app.log", "%s", longText.c_str());
    Log::SetAppLogCallback(nullptr);
    Log::Printf(Log::kAppLogClass, "app.log", "gone\n");

    ASSERT_EQ(g_appRecords.size(), 2u);
    EXPECT_EQ(g_appRecords[0], std::make_pair(std::string("app.log"), std::string("hello 4")));
    EXPECT_EQ(g_appRecords[1].second, longText.substr(0, 1023));
    EXPECT_TRUE(fs::is_empty(dir_));
  });
}

// ---- The idle rule and the log's thread ------------------------------------------

TEST_F(LogTest, TheThreadClosesIdleFilesEveryFiveSeconds) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    Log::Printf(0, "idle.log", "r\n");  // keeps files 30 s open, 15 s idle
    ASSERT_TRUE(clock.AwaitSleeps(1));  // the thread has read its start time
    ASSERT_TRUE(clock.AdvanceOnePass(5001));
    EXPECT_TRUE(IsOpen(Path("idle.log")));
    ASSERT_TRUE(clock.AdvanceOnePass(5000));  // 10001 ms: too soon for a pass
    ASSERT_TRUE(clock.AdvanceOnePass(5000));  // 15001 ms, 10000 since the pass: idle for 15001 ms
    EXPECT_FALSE(IsOpen(Path("idle.log")));

    // Records every few seconds keep it active; after 30 s open it closes
    // all the same, and the next record reopens it without a header.
    Log::Printf(0, "idle.log", "s\n");
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(clock.AdvanceOnePass(5001));
      EXPECT_TRUE(IsOpen(Path("idle.log"))) << i;
      Log::Printf(0, "idle.log", "t\n");
    }
    ASSERT_TRUE(clock.AdvanceOnePass(5001));  // 30006 ms since it was opened
    EXPECT_FALSE(IsOpen(Path("idle.log")));
    Log::Printf(0, "idle.log", "u\n");
    EXPECT_EQ(Count(ReadFile(Path("idle.log")), kRule), 2u);  // the one preamble
  });
}

TEST_F(LogTest, ClassesOneAndTwoCloseAtTheNextPass) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    Log::Printf(0, "zero.log", "r\n");
    Log::Printf(1, "one.log", "r\n");
    Log::Printf(2, "agentclient.log", "r\n");
    Log::Service();  // no time has passed: 0 is not more than 1 ms
    EXPECT_TRUE(IsOpen(Path("one.log")));
    clock.Advance(2);
    Log::Service();
    EXPECT_TRUE(IsOpen(Path("zero.log")));
    EXPECT_FALSE(IsOpen(Path("one.log")));
    EXPECT_FALSE(IsOpen(Path("agentclient.log")));
    // Keep times of one's own.
    Log::SetPref(6, Log::kPrefKeepActiveTime, 100);
    Log::Printf(6, "six.log", "r\n");
    clock.Advance(100);
    Log::Service();
    EXPECT_TRUE(IsOpen(Path("six.log")));
    clock.Advance(1);
    Log::Service();
    EXPECT_FALSE(IsOpen(Path("six.log")));
  });
}

// ---- Threads and shutdown -------------------------------------------------------------

TEST_F(LogTest, ThreadsArrivingTogetherStartOneLogAndWriteWholeRecords) {
  Isolated([&](ManualClock&) {
    auto countThreads = [] {
      int count = 0;
      Tarnwick::Thread::EnumerateThreads([](Tarnwick::Thread::ThreadRecord*, void* n) { ++*static_cast<int*>(n); },
                                         &count);
      return count;
    };
    const int threadsBefore = countThreads();
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    const std::string path = Path("race.log");
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::unique_lock lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        // Absolute names: no class folder is needed, so the very first
        // call of each thread is a record.
        for (int r = 0; r < kRecords; ++r) Log::Printf(0, path.c_str(), "thread %d record %d end\n", t, r);
      });
    }
    {
      std::lock_guard lock(mutex);
      started = true;
    }
    go.notify_all();
    for (std::thread& thread : threads) thread.join();

    const std::string text = ReadFile(path);
    EXPECT_EQ(Count(text, "# System started at"), 1u);
    std::istringstream lines(text.substr(Preamble().size()));
    std::string line;
    int whole = 0;
    while (std::getline(lines, line)) {
      int t = -1, r = -1;
      char end[4] = {};
      EXPECT_EQ(std::sscanf(line.c_str(), "08:09:10.1234 thread %d record %d %3s", &t, &r, end), 3) << line;
      EXPECT_STREQ(end, "end");
      ++whole;
    }
    EXPECT_EQ(whole, kThreads * kRecords);
    EXPECT_EQ(countThreads(), threadsBefore + 1);  // the one log thread
  });
}

TEST_F(LogTest, NothingHappensAfterShutdown) {
  Isolated([&](ManualClock& clock) {
    LogHere();
    Log::Printf(0, "a.log", "before\n");
    ASSERT_TRUE(clock.AwaitSleeps(1));
    clock.FreeRun();  // the thread leaves at its next wake
    System_Log::ShutdownProc();
    EXPECT_TRUE(System_Log::s_LogGlobals.threadExited.load());
    EXPECT_FALSE(IsOpen(Path("a.log")));

    Log::Printf(0, "a.log", "after\n");
    Log::Write(0, "a.log", "after\n", 6);
    Log::SetPref(0, Log::kPrefDisabled, true);
    EXPECT_EQ(Log::NewClass(), -1);
    char out[1024] = "untouched";
    EXPECT_FALSE(Log::Expand(0, "b.log", out, sizeof out, true));
    EXPECT_STREQ(out, "untouched");
    Log::Flush(0);
    Log::Service();
    EXPECT_EQ(ReadFile(Path("a.log")), Preamble() + "08:09:10.1234 before\n");
    EXPECT_FALSE(IsOpen(Path("a.log")));
    System_Log::ShutdownProc();  // the module's own shutdown at exit: nothing more to do
  });
}

}  // namespace
