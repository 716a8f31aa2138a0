// The core library's crash handling set-up: the configuration, the
// loggers, the hooks, the kernel routines that make files and start the
// reporter, and where a reporter may be started from.
#include "Support/Files.h"
#include "Support/Forked.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/Debug/Kernel.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

namespace Debug = Tarnwick::Debug;
namespace Kernel = Tarnwick::Debug::Kernel;

namespace {

TEST(CrashSetup, DefaultCrashHandlingMakesTheProjectsLastDigitOne) {
  // The active configuration belongs to the whole process, so it is set in a child and cannot leak
  // into other tests. Each failed check returns a code of its own, and 0 means that all held.
  const int code = TestSupport::RunForked([] {
    Debug::DefaultCrashHandling("Setup", 19150013, 77);
    const Debug::CrashHandlerConfig& config = Debug::ActiveCrashHandlerConfig();
    if (config.project != 19150011 || config.build != 77) return 1;
    if (std::strcmp(config.configuration, "Release") != 0 || std::strcmp(config.projectName, "Setup") != 0) return 2;
    // The header lines of the application's logs.
    char header[256];
    Debug::WriteAppLogHeader(header, sizeof header);
    if (std::strcmp(header, "Project: 19150011\nBuild: 77\nProject Name: Setup\n\n") != 0) return 3;
    // Room for 11 characters and the terminating null: the header is cut after "Project: 19" and
    // still ends properly.
    char small[12];
    Debug::WriteDefaultHeader(small, sizeof small);
    if (std::strcmp(small, "Project: 19") != 0) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(CrashSetup, AtMostFifteenLoggers) {
  const int code = TestSupport::RunForked([] {
    // Twenty attempts, of which the first 15 succeed; the count travels back as the child's exit
    // code. Every attempt passes the same function, so repeats take up places too.
    int registered = 0;
    for (int i = 0; i < 20; ++i) registered += Debug::AddLogger([](Debug::ErrorInfo*) {}) ? 1 : 0;
    return registered;
  });
  EXPECT_EQ(code, 15);
}

TEST(CrashSetup, TheErrorBufferIsTakenOnce) {
  // There is one buffer, and a second request gets null until the holder releases it. The next
  // request gets the same buffer with its fields set anew: the exit code goes from 1 for a fatal
  // exception to 0 for code 5. The last release matters as well, or later requests in this process
  // would get null.
  Debug::ErrorInfo* first = Debug::AcquireErrorBuffer(Debug::kFatalException);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->exitCode, 1);
  EXPECT_EQ(first->line, -1);
  EXPECT_NE(first->messages, nullptr);
  EXPECT_EQ(Debug::AcquireErrorBuffer(5), nullptr);
  Debug::ReleaseErrorBuffer(first);
  Debug::ErrorInfo* again = Debug::AcquireErrorBuffer(5);
  ASSERT_EQ(again, first);
  EXPECT_EQ(again->code, 5u);
  EXPECT_EQ(again->exitCode, 0);
  Debug::ReleaseErrorBuffer(again);
  EXPECT_STREQ(Debug::DefaultErrorText(0x13370001), "Fatal Exception");
  EXPECT_STREQ(Debug::DefaultErrorText(0x13370002), "Assertion Failure");
  EXPECT_STREQ(Debug::DefaultErrorText(3), "Unknown Error");
}

TEST(CrashSetup, ShouldIgnoreDropsARepeatFromTheSameFileAndLine) {
  static const char* const file = "a.cpp";
  Debug::ErrorInfo error{};
  error.name = file;
  error.line = 3;
  EXPECT_FALSE(Debug::Internal::ShouldIgnore(&error));
  EXPECT_TRUE(Debug::Internal::ShouldIgnore(&error));
  error.line = 4;
  EXPECT_FALSE(Debug::Internal::ShouldIgnore(&error));
}

TEST(CrashSetup, AFailedStartOfTheReporterEndsItsChildWith127) {
  const char* arguments[] = {"report.txt", nullptr};
  // The fork succeeds even though the program does not exist, so a valid process id comes back.
  // The failure happens in the child and can be seen only in its exit status.
  const pid_t child = Kernel::RunProcess("/nonexistent/Reporter", arguments);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
  // The one-argument form reports only whether the fork worked.
  EXPECT_TRUE(Kernel::RunProcess("/nonexistent/Reporter", "x"));
  EXPECT_FALSE(Kernel::RunProcess(nullptr, "x"));
  // The one-argument form gives no process id to wait for, so this collects children until waitpid
  // finds none left.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST(CrashSetup, FoldersAndLogFilesAreMadeSafely) {
  TestSupport::TempDir folder;
  // With a cleared umask, the modes below are exactly those that the routines ask for. The umask
  // holds for the whole process, hence the old one is put back at the end.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(Kernel::MakeDirectory((folder / "Errors").c_str()));
  EXPECT_TRUE(Kernel::MakeDirectory((folder / "Errors").c_str()));  // exists: fine
  struct stat status;
  ASSERT_EQ(::stat((folder / "Errors").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  // Never through a link, and never a folder others can write into.
  ASSERT_EQ(::symlink(folder.path().c_str(), (folder / "Linked").c_str()), 0);
  // The link leads to a real folder, and that must not be enough.
  EXPECT_FALSE(Kernel::MakeDirectory((folder / "Linked").c_str()));
  char path[1024];
  std::snprintf(path, sizeof path, "%s/Errors/log.txt", folder.path().c_str());
  const int first = Kernel::CreateLogFile(path, sizeof path);
  ASSERT_GE(first, 0);
  EXPECT_EQ(std::string(path), folder / "Errors/log.txt");
  ASSERT_EQ(::fstat(first, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // The buffer is both input and output, so it is filled again with the same name. As log.txt now
  // exists, the second call makes log-1.txt and writes that name back; a caller must take the
  // final path from the buffer.
  std::snprintf(path, sizeof path, "%s/Errors/log.txt", folder.path().c_str());
  const int second = Kernel::CreateLogFile(path, sizeof path);
  ASSERT_GE(second, 0);
  EXPECT_EQ(std::string(path), folder / "Errors/log-1.txt");
  Kernel::Close(first);
  Kernel::Close(second);
  Kernel::Close(-1);
  ::umask(old);
}

TEST(CrashSetup, AReporterIsTrustedOnlyInsideTheProgramsBundleOrTheBuildsFolder) {
  EXPECT_FALSE(Debug::TrustedReporterLocation("/bin/true"));
  EXPECT_FALSE(Debug::TrustedReporterLocation("/nonexistent"));
  EXPECT_FALSE(Debug::TrustedReporterLocation(""));
  EXPECT_FALSE(Debug::TrustedReporterLocation(nullptr));
  // The test program lies in no bundle: its folder is its bundle.
  char self[1024];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  struct stat status;
  ASSERT_EQ(::stat(self, &status), 0);
  // The bits 022 are write permission for group and others. A program with mode 0755 gives 0 and
  // is accepted; one with 0775 gives 020 and is refused.
  EXPECT_EQ(Debug::TrustedReporterLocation(self), (status.st_mode & 022) == 0);

  Debug::CrashHandlerConfig config{};
  // Filled in beforehand so the check can tell a cleared path from an untouched one: when none of
  // the names is found, no earlier reporter may remain.
  std::strcpy(config.errorReporterPath, "old");
  const char* names[] = {"Missing.app", "Other.app"};
  Debug::SetErrorReporter(config, names, 2, "/tmp");
  EXPECT_STREQ(config.errorReporterPath, "");
}

// The handlers have to be plain functions, so their lambdas can capture nothing and count in these
// globals instead.
std::atomic<int> g_firstCalls{0};
std::atomic<int> g_secondCalls{0};

TEST(CrashSetup, TheSignalHandlerKeepsTheFirstOneInstalled) {
  const int code = TestSupport::RunForked([] {
    if (Debug::SetExceptionHandler([](uint32_t kind, uint32_t native, uint64_t, Debug::machineState_t* state) {
          if (kind == Debug::kExceptionInterrupt && native == SIGINT && state->rsp) g_firstCalls.fetch_add(1);
        }) != 0)
      return 1;
    Debug::SetExceptionHandler(
        [](uint32_t, uint32_t, uint64_t, Debug::machineState_t*) { g_secondCalls.fetch_add(1); });
    ::raise(SIGINT);
    ::raise(SIGINT);  // handled and resumed every time
    // Both signals reached the first handler, so the second call to install one did not replace
    // it. That the count reaches 2 also shows that the process went on after the first signal.
    if (g_firstCalls.load() != 2 || g_secondCalls.load() != 0) return 2;
    // Removed: a SIGINT ends the process again.
    Debug::SetExceptionHandler(nullptr);
    ::raise(SIGINT);
    // Reached only if the last SIGINT did not end the child, which would give 3 in place of -1.
    return 3;
  });
  EXPECT_EQ(code, -1);  // ended by the signal
}

}  // namespace
