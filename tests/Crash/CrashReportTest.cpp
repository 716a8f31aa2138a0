// The installer's crash handler end to end: crash_probe faults in a bundle
// of its own, and its report, exit and reporter start are checked.
#include "Crash/ProbeRunner.h"

#include "Crash/SanitizerLimits.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using CrashTests::ParseJournalLine;
using CrashTests::ProbeBundle;

namespace {

// The elements of a report in the order they stand, as (name, value).
std::vector<std::pair<std::string, std::string>> Elements(const std::string& report) {
  // An opening line holds the name followed by a colon inside angle brackets; the closing line has
  // the colon in front of the name and a blank line after it. Where no further complete element is
  // found the loop stops, so a report that was cut off gives the elements before the cut and no
  // error.
  std::vector<std::pair<std::string, std::string>> elements;
  size_t at = 0;
  for (;;) {
    const size_t open = report.find("<", at);
    if (open == std::string::npos) break;
    const size_t close = report.find(":>\r\n", open);
    if (close == std::string::npos) break;
    const std::string name = report.substr(open + 1, close - open - 1);
    // A bracket in free text can pair with the end of a later opening line. With "a<b" before the
    // opening line of X, the text taken as a name runs from "b" across the line break to X and
    // holds a second bracket. It is refused, and the search goes on one character further, where
    // it finds X itself.
    if (name.find_first_of("<>\r\n ") != std::string::npos) {
      at = open + 1;
      continue;
    }
    const std::string end = "\r\n<:" + name + ">\r\n\r\n";
    // The 4 steps over the colon, the bracket and the line break that end the opening line. For an
    // empty value the closing line is found right there and the value has length 0.
    const size_t valueEnd = report.find(end, close + 4);
    if (valueEnd == std::string::npos) break;
    elements.emplace_back(name, report.substr(close + 4, valueEnd - close - 4));
    // Going on behind the closing line keeps brackets inside a value, such as those of C++ names,
    // from being read as elements.
    at = valueEnd + end.size();
  }
  return elements;
}

// Gives empty text for no report as well as for several, so a test that reads elements from it
// fails on "<missing>" and does not check an arbitrary one of them.
std::string OnlyReport(const ProbeBundle& probe) {
  const std::vector<std::string> reports = probe.Reports();
  return reports.size() == 1 ? probe.Report(reports[0]) : "";
}

// The probe runs with its umask cleared, so the modes checked below must come from the crash
// handler's own calls: a file made with 0666 would show up as 0666.
TEST(CrashReport, NullWriteWritesOneReportAndStartsTheReporter) {
  ProbeBundle probe;
  const auto result = probe.Run({"installer", "null-write", "--umask0"});
  ASSERT_TRUE(result.ended);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  // The reporter is a process of its own and can outlive the probe, so this comes before the
  // reports and the journal are read.
  ASSERT_TRUE(probe.ReapOrphans());

  const std::vector<std::string> reports = probe.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0];
  // The date and time differ from run to run, so only the length and the ending are compared; the
  // digits of the sample name carry no meaning.
  EXPECT_EQ(name.size(), std::string("2024-01-02 10.11.12 Crash.txt").size()) << name;
  EXPECT_EQ(name.substr(name.size() - 10), " Crash.txt");

  struct stat status;
  ASSERT_EQ(::stat(probe.errorsFolder().c_str(), &status), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so a stray one of those fails the
  // check as well.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((probe.errorsFolder() + "/" + name).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  const std::string report = probe.Report(name);
  const auto elements = Elements(report);
  std::vector<std::string> names;
  for (const auto& element : elements) names.push_back(element.first);
  // Comparing the whole list checks the order, and that nothing is missing, added or doubled. The
  // size is asserted after it because the indexes below would otherwise read past the end.
  EXPECT_EQ(names, (std::vector<std::string>{"Inspector.ProjectId", "Application", "Inspector.Module",
                                             "Inspector.BuildNumber", "Inspector.Platform", "Inspector.IssueType",
                                             "Inspector.Priority", "Inspector.HashBlock", "Inspector.Summary",
                                             "Inspector.Assertion", "Inspector.DebugModules"}));
  ASSERT_EQ(elements.size(), 11u);
  EXPECT_EQ(elements[0].second, "127");
  EXPECT_EQ(elements[1].second, "CrashProbe");
  EXPECT_EQ(elements[2].second, "Bootstrapper");
  EXPECT_EQ(elements[3].second, "Bootstrapper 7.0.1.5000");
  EXPECT_EQ(elements[4].second, "All Mac");
  EXPECT_EQ(elements[5].second, "Exception");
  EXPECT_EQ(elements[6].second, "None");
  const std::string& hash = elements[7].second;
  EXPECT_EQ(hash.substr(0, 4), "Mac\n");
  // The probe writes through a null pointer, so the address is 0, printed here with eight hex
  // digits. The hash block has the platform, the exception's name and the reason on a line each,
  // then a rule of 80 equals signs.
  EXPECT_NE(hash.find("EXC_BAD_ACCESS\nKERN_INVALID_ADDRESS at 0x00000000\n" + std::string(80, '=') + "\n"),
            std::string::npos)
      << hash;
  EXPECT_EQ(elements[8].second, "KERN_INVALID_ADDRESS at 0x00000000\n");

  // The faulting thread's listing: its name, then the probe's own
  // functions, the faulting one first.
  const std::string& assertion = elements[9].second;
  // With a start position of 0, rfind can match only at the very beginning, so this tests for a
  // prefix.
  EXPECT_EQ(assertion.rfind("KERN_INVALID_ADDRESS at 0x00000000\nThread 0x", 0), 0u) << assertion;
  EXPECT_NE(assertion.find("\"Probe Worker\"\n"), std::string::npos) << assertion;
  // Finds the line of frame 0. The searches below start from it, so the header lines cannot
  // satisfy them.
  const size_t write = assertion.find("  0 0x");
  ASSERT_NE(write, std::string::npos) << assertion;
  const char* chain[] = {"CrashProbe::WriteThroughNull(int*)", "CrashProbe::Fault(", "CrashProbe::ProbeLevel1(",
                         "CrashProbe::ProbeLevel2(", "CrashProbe::ProbeLevel3("};
  // Each search begins where the last name was found, which makes the order count: the faulting
  // function first, its callers after it. A name that is missing leaves the position alone, so the
  // remaining ones are still checked. The probe's level functions add to a counter after their
  // call, which keeps the call from becoming a jump that would drop their frame.
  size_t previous = write;
  for (const char* function : chain) {
    const size_t at = assertion.find(function, previous);
    EXPECT_NE(at, std::string::npos) << function << " in\n" << assertion;
    if (at != std::string::npos) previous = at;
  }
  // Cuts out the single line of frame 0. The loop above would also accept the function in a later
  // frame, for instance below one of the handler's own.
  EXPECT_NE(assertion.substr(write, assertion.find('\n', write) - write).find("CrashProbe::WriteThroughNull"),
            std::string::npos)
      << "frame 0 is the faulting function";

  // Every thread, the modules, the registers.
  EXPECT_NE(report.find("\"Probe Idle\"\n"), std::string::npos);
  EXPECT_NE(report.find("\"Exception Handler\"\n"), std::string::npos);
  EXPECT_NE(elements[10].second.find("\"net.vantor.CrashProbe\""), std::string::npos) << elements[10].second;
  EXPECT_NE(report.find("       rax : 0x"), std::string::npos);
  EXPECT_NE(report.find("     mxcsr : 0x"), std::string::npos);

  // The reporter: exactly the log's path and "-simple".
  const std::vector<std::string> journal = probe.Journal();
  // One journal line stands for one start of the reporter. The size noted there must equal that of
  // the finished file, so a reporter started on a half-written report would be noticed.
  ASSERT_EQ(journal.size(), 1u);
  const auto entry = ParseJournalLine(journal[0]);
  EXPECT_EQ(entry.arguments, (std::vector<std::string>{probe.errorsFolder() + "/" + name, "-simple"}));
  EXPECT_EQ(entry.reportSize, static_cast<long long>(report.size()));
}

// The report's summary and the failing thread's listing header.
struct Outcome {
  // How the probe ended. The report beside it is empty unless exactly one was written, so tests
  // that expect none, or allow for an unfinished one, ask the bundle for its list of reports.
  CrashTests::ProbeResult result;
  std::string report;
  std::vector<std::string> journal;
};

// Runs a case to its end, waits for what it left behind and only then reads the files. The checks
// are EXPECTs because googletest's ASSERTs cannot be used in a function that returns a value;
// after a failure the caller still gets whatever was there.
Outcome RunCase(ProbeBundle& probe, const std::vector<std::string>& arguments) {
  Outcome outcome;
  outcome.result = probe.Run(arguments);
  EXPECT_TRUE(outcome.result.ended);
  EXPECT_TRUE(probe.ReapOrphans());
  outcome.report = OnlyReport(probe);
  outcome.journal = probe.Journal();
  return outcome;
}

// A fault with no capture installed: the process dies of the signal, or a
// sanitizer's own handler reports it.
bool TakesTheSystemsCourse(const CrashTests::ProbeResult& result) {
  return result.signal == SIGSEGV || result.errors.find("Sanitizer: SEGV") != std::string::npos;
}

// The marker for a missing element differs from an empty value, so a failed comparison tells the
// two apart. The first element of that name is the one returned.
std::string ElementValue(const std::string& report, const std::string& name) {
  for (const auto& element : Elements(report)) {
    if (element.first == name) return element.second;
  }
  return "<missing>";
}

TEST(CrashReport, EachFaultIsNamedByItsKind) {
  const struct {
    const char* kind;
    const char* name;
    const char* summary;
  } cases[] = {
      {"fpe", "EXC_ARITHMETIC", "EXC_I386_DIV\n"},
      {"ill", "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP\n"},
  };
  // Each case gets a bundle of its own, since the checks count on one report and one journal line;
  // in a shared bundle the second case would find two.
  for (const auto& c : cases) {
    ProbeBundle probe;
    const Outcome outcome = RunCase(probe, {"installer", c.kind});
    EXPECT_EQ(outcome.result.exitCode, 1) << c.kind << outcome.result.errors;
    EXPECT_EQ(ElementValue(outcome.report, "Inspector.Summary"), c.summary) << c.kind;
    EXPECT_EQ(ElementValue(outcome.report, "Inspector.HashBlock").rfind(std::string("Mac\n") + c.name + "\n", 0), 0u)
        << c.kind;
    EXPECT_EQ(outcome.journal.size(), 1u) << c.kind;
  }
}

// An uncaught C++ exception ends in std::terminate, which aborts by default. The second case
// therefore also checks that the report carries the exception's type and text and not merely
// SIGABRT.
TEST(CrashReport, ExceptionsNobodyCatchesAreReportedByTheirNames) {
  const struct {
    const char* kind;
    const char* hash;
  } cases[] = {
      {"uncaught", "Mac\nNSInvalidArgumentException\nprobe reason\n"},
      {"terminate", "Mac\nstd::runtime_error\nprobe failure\n"},
  };
  for (const auto& c : cases) {
    ProbeBundle probe;
    const Outcome outcome = RunCase(probe, {"installer", c.kind});
    EXPECT_EQ(outcome.result.exitCode, 1) << c.kind << outcome.result.errors;
    const std::string hash = ElementValue(outcome.report, "Inspector.HashBlock");
    EXPECT_EQ(hash.rfind(c.hash, 0), 0u) << hash;
    // The thread that threw is the failing one.
    EXPECT_NE(ElementValue(outcome.report, "Inspector.Assertion").find("\"Probe Worker\""), std::string::npos);
    EXPECT_EQ(outcome.journal.size(), 1u) << c.kind;
  }
}

TEST(CrashReport, AStackOverflowIsReported) {
  ProbeBundle probe;
  const Outcome outcome = RunCase(probe, {"installer", "stack-overflow"});
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  // The reason is compared only up to "KERN_", as the rest depends on where the stack ended.
  EXPECT_EQ(ElementValue(outcome.report, "Inspector.HashBlock").rfind("Mac\nEXC_BAD_ACCESS\nKERN_", 0), 0u);
  const std::string assertion = ElementValue(outcome.report, "Inspector.Assertion");
  EXPECT_NE(assertion.find("CrashProbe::Overflow(int)"), std::string::npos) << assertion.substr(0, 2000);
  // The recursion gives a very long chain of frames, and this mark shows that the listing left
  // some out. The line before it checks that the recursing function is still named.
  EXPECT_NE(assertion.find("...<skipped "), std::string::npos);
  EXPECT_EQ(outcome.journal.size(), 1u);
}

TEST(CrashReport, AbortIsReportedOnTheAbortingThread) {
  ProbeBundle probe;
  const Outcome outcome = RunCase(probe, {"installer", "abort"});
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  const std::string hash = ElementValue(outcome.report, "Inspector.HashBlock");
  EXPECT_EQ(hash.rfind("Mac\nSIGABRT\nAborted\n", 0), 0u) << hash;
  // The failing thread is the one that called abort.
  EXPECT_NE(ElementValue(outcome.report, "Inspector.Assertion").find("\"Probe Worker\"\n"), std::string::npos)
      << outcome.report;
  EXPECT_EQ(outcome.journal.size(), 1u);
}

TEST(CrashReport, HungMainThreadIsReportedForSIGTERMFromOutside) {
  SKIP_WHERE_SIGNALS_ARE_HELD();
  ProbeBundle probe;
  ASSERT_TRUE(probe.Start({"installer", "hang"}));
  // The signal must wait for "ready", which the probe prints after the handler is in place; sent
  // earlier it could simply end the process. The main thread then blocks reading a pipe whose
  // write end it holds open itself, so the read never ends.
  ASSERT_TRUE(probe.WaitForLine("ready"));
  probe.Signal(SIGTERM);
  const auto result = probe.Wait();
  ASSERT_TRUE(result.ended);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  ASSERT_TRUE(probe.ReapOrphans());
  const std::string report = OnlyReport(probe);
  const std::string hash = ElementValue(report, "Inspector.HashBlock");
  // The reason names the sender. That is this test program, so its name and its own process id in
  // brackets are expected, in the form "test_crash_reports[4321]".
  EXPECT_EQ(hash.rfind("Mac\nSIGTERM [HANG]\nTerminated from ", 0), 0u) << hash;
  char self[64];
  std::snprintf(self, sizeof self, "[%d]\n", static_cast<int>(::getpid()));
  EXPECT_NE(hash.find(std::string("test_crash_reports") + self), std::string::npos) << hash;
  // The failing thread is the main thread: its id is the process's.
  EXPECT_NE(ElementValue(report, "Inspector.Assertion").find("Thread 0x"), std::string::npos);
  EXPECT_EQ(probe.Journal().size(), 1u);
}

TEST(CrashReport, SIGTERMWithoutAHangEndsTheProcessWithoutReport) {
  {
    // In this case the main thread keeps calling itself to depths from 1 to 16, so its stack
    // changes all the time. The process must die of the signal itself, not leave with exit code 1
    // as after a report.
    ProbeBundle probe;
    ASSERT_TRUE(probe.Start({"installer", "busy"}));
    ASSERT_TRUE(probe.WaitForLine("ready"));
    probe.Signal(SIGTERM);
    const auto result = probe.Wait();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.signal, SIGTERM) << result.errors;
    ASSERT_TRUE(probe.ReapOrphans());
    EXPECT_TRUE(probe.Reports().empty());
    EXPECT_TRUE(probe.Journal().empty());
  }
  {
    // Sent by the process to itself.
    ProbeBundle probe;
    // After the signal the main thread has nothing left but to wait in pause, so unlike the busy
    // case there is no changing stack, and still no report may come.
    const Outcome outcome = RunCase(probe, {"installer", "sigterm-self"});
    EXPECT_EQ(outcome.result.signal, SIGTERM) << outcome.result.errors;
    EXPECT_TRUE(probe.Reports().empty());
    EXPECT_TRUE(outcome.journal.empty());
  }
}

TEST(CrashReport, NothingIsInstalledWhenTheUserOptsOut) {
  ProbeBundle probe;
  probe.setDefault("DisableExceptionHandler", true);
  const Outcome outcome = RunCase(probe, {"installer", "null-write"});
  EXPECT_TRUE(TakesTheSystemsCourse(outcome.result)) << outcome.result.errors;
  EXPECT_TRUE(probe.Reports().empty());
  EXPECT_TRUE(outcome.journal.empty());

  ProbeBundle keptOn;
  // The setting's value has to count, not its mere presence: stored as false, the handler is
  // installed and the fault ends in exit code 1.
  keptOn.setDefault("DisableExceptionHandler", false);
  EXPECT_EQ(RunCase(keptOn, {"installer", "null-write"}).result.exitCode, 1);
}

TEST(CrashReport, NothingIsInstalledUnderADebuggerOrWhenOptedOut) {
  ProbeBundle plain;
  // This case prints its answer and returns before it would say "ready", so the output can be
  // compared whole.
  EXPECT_EQ(plain.Run({"installer", "exceptions-installed"}).output, "installed=1\n");
  ProbeBundle traced;
  // The last argument runs the probe under a tracer; the time limit is spelled out only to reach
  // it.
  const auto result = traced.Run({"installer", "exceptions-installed"}, CrashTests::kProbeTimeoutSeconds, true);
  EXPECT_EQ(result.output, "installed=0\n") << result.errors;
  ProbeBundle optedOut;
  optedOut.setDefault("DisableExceptionHandler", true);
  EXPECT_EQ(optedOut.Run({"installer", "exceptions-installed"}).output, "installed=0\n");
  // A traced probe's fault goes the system's way, with no report.
  ProbeBundle faulting;
  const auto fault = faulting.Run({"installer", "null-write"}, CrashTests::kProbeTimeoutSeconds, true);
  ASSERT_TRUE(fault.ended);
  EXPECT_TRUE(TakesTheSystemsCourse(fault)) << fault.errors;
  EXPECT_TRUE(faulting.Reports().empty());
}

TEST(CrashReport, AFaultWhileTheReportIsWrittenEndsTheProcessAtOnce) {
  // The report's identity callback faults on the handler thread itself.
  ProbeBundle probe;
  const Outcome outcome = RunCase(probe, {"installer", "fault-in-report"});
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  // The callback faults after it has written the identity, so a partial report may be left, but no
  // reporter may be started for it.
  EXPECT_LE(probe.Reports().size(), 1u);
  EXPECT_TRUE(outcome.journal.empty());
}

TEST(CrashReport, AReportThatBlocksEndsAtItsTimeLimit) {
  ProbeBundle probe;
  const Outcome outcome = RunCase(probe, {"installer", "stuck-report"});
  // The callback never returns and the probe sets a limit of 1000 milliseconds, so exit code 1
  // here means that the limit ended the process.
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  EXPECT_TRUE(outcome.journal.empty());
}

TEST(CrashReport, TwoFaultsAtOnceNeverWriteTwoReports) {
  ProbeBundle probe;
  const Outcome outcome = RunCase(probe, {"installer", "two-faults"});
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  // Two threads write through null at nearly the same time. Both checks are upper bounds, so a run
  // that ends before its report or reporter start passes too; what must not happen is a second
  // one.
  EXPECT_LE(probe.Reports().size(), 1u);
  EXPECT_LE(outcome.journal.size(), 1u);
}

TEST(CrashReport, AReportThatCannotBeWrittenIsNotHandedOn) {
  ProbeBundle probe;
  // "Errors" is a link to a folder elsewhere: nothing is written through it.
  TestSupport::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), probe.errorsFolder().c_str()), 0);
  const Outcome outcome = RunCase(probe, {"installer", "null-write"});
  // Exit code 1 shows that the fault was still caught, although there was no file to hand on.
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(outcome.journal.empty());
}

TEST(CrashReport, AReporterOthersCouldReplaceIsNeverStarted) {
  ProbeBundle probe;
  // A folder on the way to the reporter that anyone may write into.
  ASSERT_EQ(::chmod((probe.bundle() + "/Contents/MacOS").c_str(), 0777), 0);
  // The probe ignores whether the installer's set-up succeeded, so it goes on to the fault even
  // with its reporter refused.
  const Outcome outcome = RunCase(probe, {"installer", "null-write"});
  // Without an accepted reporter nothing is installed at all.
  EXPECT_TRUE(TakesTheSystemsCourse(outcome.result)) << outcome.result.errors;
  EXPECT_TRUE(outcome.journal.empty());
}

TEST(CrashReport, TheReporterDropsTheElevationsRootPrivileges) {
  // Only root can switch to another user's id, which is what the reporter has to do here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProbeBundle probe;
  // The user behind the elevation may reach the bundle and the journal.
  ASSERT_EQ(::chmod(probe.folder().c_str(), 0755), 0);
  TestSupport::TempDir journal;
  // The journal is written after the switch to user 65534, so its folder must be open to everyone;
  // it also lies outside the bundle and is read directly below.
  ASSERT_EQ(::chmod(journal.path().c_str(), 0777), 0);
  probe.setEnvironment("TARNWICK_REPORTER_JOURNAL", journal / "journal");
  probe.setEnvironment("SUDO_UID", "65534");
  probe.setEnvironment("SUDO_GID", "65534");
  const Outcome outcome = RunCase(probe, {"installer", "null-write"});
  EXPECT_EQ(outcome.result.exitCode, 1) << outcome.result.errors;
  const auto lines = TestSupport::Lines(TestSupport::ReadFile(journal / "journal"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseJournalLine(lines[0]).uid, "65534");
}

}  // namespace
