// The core library's crash machinery end to end: its exception handler and
// report (crash_probe "core"), its signal handler with the default log, and
// the default assertion callback.
#include "Crash/ProbeRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

using CrashTests::ParseJournalLine;
using CrashTests::ProbeBundle;

namespace {

// Returns the text between an element's opening and closing marks: "<A:>\r\nx\r\n<:A>\r\n\r\n"
// gives "x" for the name A. A missing mark gives a telling text in place of a value, so a failed
// comparison shows which mark was absent.
std::string Element(const std::string& report, const std::string& name) {
  const std::string open = "<" + name + ":>\r\n";
  const size_t at = report.find(open);
  if (at == std::string::npos) return "<missing>";
  const size_t end = report.find("\r\n<:" + name + ">\r\n\r\n", at);
  return end == std::string::npos ? "<unclosed>" : report.substr(at + open.size(), end - at - open.size());
}

// The probe writes through a null pointer, and the checks then follow the result outwards: how the
// process ended, the report's name and mode, its text from top to bottom, and the call of the
// reporter.
TEST(CoreCrash, AFaultIsDisplayedAsAFatalExceptionAndReported) {
  ProbeBundle probe;
  const auto result = probe.Run({"core", "null-write", "--umask0"});
  ASSERT_TRUE(result.ended);
  // The process leaves with a status of 1 and is not ended by the fault's own signal.
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  ASSERT_TRUE(probe.ReapOrphans());
  const auto reports = probe.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // Named after the local time and the word Error: no context says crash.
  EXPECT_TRUE(std::regex_match(reports[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Error\.txt)"))) << reports[0];
  struct stat status;
  ASSERT_EQ(::stat((probe.errorsFolder() + "/" + reports[0]).c_str(), &status), 0);
  // The mask 07777 takes in the set-id and sticky bits as well, so they must be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  const std::string report = probe.Report(reports[0]);

  // The computer-information block, then the full message with Windows
  // line ends.
  const std::string equals(78, '='), dashes(78, '-');
  // A result of 0 from rfind means that the report begins with this text. It stops right before
  // the time, which changes from run to run.
  EXPECT_EQ(
      report.rfind(equals + "\r\nCrash Probe: Release (build 42)\r\n\r\nApp:      CrashProbe.app\r\nTime:     ", 0), 0u)
      << report.substr(0, 300);
  EXPECT_NE(report.find("\r\nComputer: "), std::string::npos);
  const std::string message = "\r\n" + dashes + "\r\n\r\nThis application has encountered a critical error:\r\n\r\n" +
                              "ERROR #1 (0x13370001) Fatal Exception\r\nProgram:\t" + probe.bundle() +
                              "\r\nException:\tEXC_BAD_ACCESS (00000001)\r\n\r\n" +
                              "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n\r\nCrashed Thread:\t0x";
  // The expected text ends at "0x" because the thread's number is different in each run.
  EXPECT_NE(report.find(message), std::string::npos) << report.substr(0, 1200);

  // The elements in order.
  size_t previous = 0;
  for (const char* name : {"Application", "Inspector.ProjectId", "Inspector.BuildNumber", "Inspector.Module",
                           "Inspector.Platform", "Inspector.Priority", "Inspector.Summary", "Inspector.Assertion",
                           "Inspector.HashBlock", "Inspector.DebugModules"}) {
    const size_t at = report.find(std::string("<") + name + ":>\r\n");
    EXPECT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    // A name that is not found gives npos, the largest value, which would pass the order check and
    // then fail all the names after it. Keeping the last position that was found limits the
    // failure to the missing name.
    if (at != std::string::npos) previous = at;
  }
  EXPECT_EQ(Element(report, "Application"), "CrashProbe");
  EXPECT_EQ(Element(report, "Inspector.ProjectId"), "127");
  EXPECT_EQ(Element(report, "Inspector.BuildNumber"), "7.0.1.5000");
  EXPECT_EQ(Element(report, "Inspector.Summary"),
            "EXC_BAD_ACCESS (00000001) : error 1: ERROR #1 (0x13370001) Fatal Exception");
  // Frame 0 is the faulting function, named through the demangler.
  const std::string assertion = Element(report, "Inspector.Assertion");
  // Asks for an address of at least eight hex digits, the name with its parameter type, and an
  // offset into the function. The numbers themselves are left open because they change with the
  // build and with where the program is loaded.
  EXPECT_TRUE(
      std::regex_search(assertion, std::regex(R"(^0x[0-9a-f]{8,} +CrashProbe::WriteThroughNull\(int\*\)\+\d+\r\n)")))
      << assertion;
  // The stack is listed from the innermost frame outwards, so the function that faulted stands
  // before its caller.
  EXPECT_LT(assertion.find("CrashProbe::WriteThroughNull"), assertion.find("CrashProbe::ProbeLevel1"));
  const std::string hash = Element(report, "Inspector.HashBlock");
  // regex_match covers the whole element, so nothing may stand besides the two option lines and
  // one or more address lines between them.
  EXPECT_TRUE(std::regex_match(
      hash, std::regex(R"(DBG-OPTIONS<FunctionsOnly>\r\n(DBG-ADDR<0x[0-9a-f]{8,}>\(""\)\r\n)+DBG-OPTIONS<>\r\n)")))
      << hash;
  // The text between these two pieces varies with the process, so the line is checked in two
  // parts.
  EXPECT_NE(report.find("\r\nShowing "), std::string::npos);
  EXPECT_NE(report.find(" threads...\r\n======================\r\n"), std::string::npos);

  // The machine state of the faulting thread: its registers and memory.
  EXPECT_NE(report.find("    x86 Registers\r\n"), std::string::npos);
  // These are the 64-bit registers, 16 hex digits each and four to a row, so this check holds on
  // x86-64 alone.
  EXPECT_TRUE(std::regex_search(
      report,
      std::regex(R"(\r\n +rax = [0-9a-f]{16} +rbx = [0-9a-f]{16} +rcx = [0-9a-f]{16} +rdx = [0-9a-f]{16}\r\n)")));
  EXPECT_NE(report.find("Code: 16 bytes starting at (RIP = "), std::string::npos);
  EXPECT_NE(report.find("Stack: 1024 bytes starting at (RSP = "), std::string::npos);

  // The reporter gets the report's path alone.
  const auto journal = probe.Journal();
  ASSERT_EQ(journal.size(), 1u);
  // The report's name contains blanks, as in "2013-04-05 09.05.03 Error.txt", and the path must
  // still arrive as one argument.
  EXPECT_EQ(ParseJournalLine(journal[0]).arguments,
            (std::vector<std::string>{probe.errorsFolder() + "/" + reports[0]}));
}

TEST(CoreCrash, TheUserCanKeepTheExceptionHandlerOut) {
  // Each half has a bundle of its own, so the default set for the second cannot reach the first.
  // The first run shows that the handler is installed when nothing is set.
  ProbeBundle installed;
  EXPECT_EQ(installed.Run({"core", "exceptions-installed"}).output, "installed=1\n");
  ProbeBundle optedOut;
  optedOut.setDefault("DisableExceptionHandler", true);
  EXPECT_EQ(optedOut.Run({"core", "exceptions-installed"}).output, "installed=0\n");
}

TEST(CoreCrash, TheSignalHandlerLogsAnInterrupt) {
  ProbeBundle probe;
  TestSupport::TempDir logs;
  // Set before Run so that the probe writes its log into a folder this test can read.
  probe.setEnvironment("PROBE_LOG_FOLDER", logs.path());
  const auto result = probe.Run({"signals", "sigint"});
  ASSERT_TRUE(result.ended);
  // Unlike the fault above, the interrupt is logged and the probe still ends with status 0.
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  const std::string log = TestSupport::ReadFile(logs / "Exceptions.log");
  // The native code is the signal's number, and SIGINT is 2. The address after "0x" varies and is
  // left out.
  EXPECT_NE(
      log.find("\n\tTarnwick Core Exception: interrupt/break\n\tNative Exception Code: 0x2\n\tException Address: 0x"),
      std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tRAX    = 0x[0-9a-f]{16}\n)"))) << log;
  EXPECT_NE(log.find("\tRFLAGS = 0x"), std::string::npos);
}

TEST(CoreCrash, AFailedAssertionIsWrittenToStandardErrorAndTheAssertionLog) {
  // Shared by both blocks below, since standard error and the log must show the same line: the
  // date and time, the place, the expression and the quoted message.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  Source/Probe\.cpp\(12\) : Assertion failed: probe > 0  "probe message"\n)");
  {
    ProbeBundle probe;
    const auto result = probe.Run({"none", "assert", "--umask0"});
    ASSERT_TRUE(result.ended);
    // The default callback stops the process after reporting.
    EXPECT_TRUE(result.signal == SIGABRT || result.errors.find("AddressSanitizer") != std::string::npos)
        << result.errors;
    // Standard error may hold other output, so the line is searched for there. The log has to
    // match as a whole and so contains this one line and nothing else.
    EXPECT_TRUE(std::regex_search(result.errors, line)) << result.errors;
    const std::string log = TestSupport::ReadFile(probe.errorsFolder() + "/Assert.log");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
    struct stat status;
    ASSERT_EQ(::stat((probe.errorsFolder() + "/Assert.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The folder is checked as well as the file: 0755 lets others list and enter it but not write
    // to it.
    ASSERT_EQ(::stat(probe.errorsFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
  {
    // With the crash handler installed the abort that follows is reported.
    ProbeBundle probe;
    // The same assertion ended the process by a signal in the block above. Here the status is 1,
    // as it is after a reported fault.
    const auto result = probe.Run({"installer", "assert"});
    EXPECT_EQ(result.exitCode, 1) << result.errors;
    EXPECT_TRUE(std::regex_search(result.errors, line)) << result.errors;
    ASSERT_TRUE(probe.ReapOrphans());
    const auto reports = probe.Reports();
    EXPECT_EQ(reports.size(), 2u);  // the assertion log and one crash log
    // Two files are left behind but the reporter is called once, so the assertion log does not
    // cause a call of its own.
    EXPECT_EQ(probe.Journal().size(), 1u);
  }
}

}  // namespace
