// The engine's diagnostics: every line goes to the sink a program sets (the
// standard error stream without one), whole and with the control bytes of
// the names in it shown as \xNN.
#include "Karvel/Support/Diagnostics.h"

#include "Packages/Karvel/Archive/Diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using KarvelTest::CapturedDiagnostics;
using System_SFile::Diagnose;

TEST(KarvelDiagnostics, LinesGoToTheSinkAndBackToStandardError) {
  {
    // The inner block sets how long the capture lasts: captured is destroyed at the closing brace,
    // so the second Diagnose runs with no sink set and has to reach standard error.
    CapturedDiagnostics captured;
    Diagnose("Unable to read archive hash table: \"%s\"\n", "a.kvl");
    EXPECT_EQ(captured.Text(), "Unable to read archive hash table: \"a.kvl\"\n");
  }
  testing::internal::CaptureStderr();
  Diagnose("*** WriteArchiveChanges: writing listfile failed\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "*** WriteArchiveChanges: writing listfile failed\n");
}

TEST(KarvelDiagnostics, ControlBytesOfNamesAreShownEscaped) {
  // The backslashes in shown are doubled, so the expected text holds a literal backslash, x and
  // two hex digits: the single byte 0x1b in name becomes four characters.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"title\x1b]0;owned\x07.txt", "title\\x1b]0;owned\\x07.txt"},
      {"two\nlines\r.txt", "two\\x0alines\\x0d.txt"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // bytes above 127 are not control bytes
  };
  for (const auto& c : cases) {
    CapturedDiagnostics captured;
    // The newline that ends the format must come out as a real line end, although a newline inside
    // c.name is escaped.
    Diagnose("Listfile references unknown file \"%s\"!\n", c.name);
    EXPECT_EQ(captured.Text(), std::string("Listfile references unknown file \"") + c.shown + "\"!\n") << c.shown;
  }
}

TEST(KarvelDiagnostics, LinesFromSeveralThreadsArriveWhole) {
  CapturedDiagnostics captured;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Diagnose("thread %d line %d of a diagnostic\n", t, i);
    });
  }
  // Joining first means that every line has been handed over before the text is read.
  for (std::thread& thread : threads) thread.join();
  const std::string text = captured.Text();
  // 8 threads of 200 lines make 1600 newlines; a lost or doubled line changes the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; i += 37) {
      const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " of a diagnostic";
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
    }
  }
}

}  // namespace
