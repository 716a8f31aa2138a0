/*
 * Starts real child processes and checks what a launch reports and leaves behind. A test fills
 * LaunchParms through Parms, calls a launch function and then reads the LaunchHandle, the report
 * file written by the helper program, or the requests recorded by a scripted elevation service.
 * Direct and task launches come first, with their monitor, timeout and exit callback, then
 * elevated launches, then the property list file that hands arguments from a parent to its child.
 * The elevation service and the application-opening function are process-wide, so the code that
 * replaces them also undoes that.
 */
#include "Tarnwick/Process.h"

#include "System/Process/SystemProcess.h"
#include "Support/Waiting.h"
#include "System/ProcessFixtures.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"
#include "bundle/Bundle.h"
#include "elevation/Elevation.h"
#include "folders/Folders.h"
#include "propertylist/PropertyList.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace Process = Tarnwick::Process;
namespace Elevation = Platform::Elevation;
using TestSupport::Eventually;
using ProcessFixtures::HelperPath;
using TestSupport::Lines;
using ProcessFixtures::MakeBundle;
using TestSupport::ReadFile;
using TestSupport::TempDir;

namespace {

// Asking for kPrivilegesNever by default keeps ordinary tests off the elevated path even when the
// suite runs as root, where kPrivilegesIfRoot would elevate.
Process::LaunchParms Parms(std::vector<Tarnwick::string> args, int32_t privileges = Process::kPrivilegesNever) {
  Process::LaunchParms parms;
  parms.args = std::move(args);
  parms.privileges = privileges;
  return parms;
}

// The count is atomic because the callback can run on another thread than the one that reads it.
// Count is static so that it fits a plain function pointer, and gets its object back from the void
// pointer, which must therefore be the address of a living ExitCount.
struct ExitCount {
  std::atomic<int> calls{0};
  static void Count(void* self) { static_cast<ExitCount*>(self)->calls++; }
};

// Installs a scripted elevation service for the test.
class ScriptedElevation {
 public:
  // Hands out the address of the member below, so the object must stay in scope during the
  // launches it answers. The destructor clears the registration before the member itself is
  // destroyed.
  ScriptedElevation() { Elevation::SetService(&service); }
  ~ScriptedElevation() { Elevation::SetService(nullptr); }
  Elevation::ScriptedService service;
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. An ended child
// that has not been reaped still counts as existing, so false for a child also means that it was
// waited for.
bool Alive(int32_t pid) { return ::kill(pid, 0) == 0; }

TEST(Launch, NothingStartsWithoutAnExecutable) {
  TempDir folder;
  ScriptedElevation elevation;  // an elevated attempt would show here
  const std::string empty = MakeBundle(folder.path(), "Empty", "", "Missing", HelperPath());
  // The empty string stands for a null path in the call below. Three paths with two privilege
  // settings give six launches, three of them elevated, and the missing executable must be noticed
  // before any authorization is asked for.
  for (const std::string& path : {folder / "missing", empty, std::string()}) {
    for (int32_t privileges : {Process::kPrivilegesNever, Process::kPrivilegesElevated}) {
      Process::LaunchParms parms = Parms({"x"}, privileges);
      Process::LaunchHandle handle;
      EXPECT_FALSE(Process::LaunchChildProcess(path.empty() ? nullptr : path.c_str(), &parms, &handle)) << path;
      EXPECT_EQ(handle.error, Process::kLaunchErrorNoExecutable) << path;
      EXPECT_EQ(handle.state, Process::kLaunchPreparing);
      EXPECT_EQ(handle.pid, -1);
    }
  }
  EXPECT_TRUE(elevation.service.Requests().empty());
}

TEST(Launch, ABundleRunsItsExecutableWithEachElementAsOneArgument) {
  TempDir folder;
  const std::string bundle = MakeBundle(folder.path(), "Client", "ClientMain", "ClientMain", HelperPath());
  const std::string report = folder / "report";
  Process::LaunchParms parms = Parms({"report", report.c_str(), "two\nlines", "--locale=enGB"});
  parms.waitForExit = true;
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(bundle.c_str(), &parms, &handle));
  EXPECT_EQ(handle.error, Process::kLaunchErrorNone);
  EXPECT_EQ(handle.state, Process::kLaunchEnded);
  EXPECT_GT(handle.pid, 0);
  const auto lines = Lines(ReadFile(report));
  // The helper writes three lines ahead of its arguments. The four arguments take five lines
  // because one contains a newline, so 3 + 5 = 8.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], bundle);
  EXPECT_EQ(lines[2], bundle + "/Contents/MacOS/ClientMain");
  EXPECT_EQ(lines[5], "two");  // one argument holding the newline
  EXPECT_EQ(lines[6], "lines");
  EXPECT_EQ(lines[7], "--locale=enGB");
}

TEST(Launch, BackslashPathsAreAccepted) {
  TempDir folder;
  const std::string bundle = MakeBundle(folder.path(), "Slashes", "Slashes", nullptr, HelperPath());
  std::string backslashed = bundle;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  Process::LaunchParms parms = Parms({"exit", "0"});
  Process::LaunchHandle handle;
  EXPECT_TRUE(Process::LaunchChildProcess(backslashed.c_str(), &parms, &handle));
}

TEST(Launch, AFailedLaunchServicesStartLeavesNoError) {
  TempDir folder;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the launch. The file exists, which gets it past the check for an executable; only the start
  // itself fails, and then the false result is the sole sign, with error left at kLaunchErrorNone.
  std::ofstream(folder / "not-a-program") << "text";
  Process::LaunchParms parms = Parms({});
  Process::LaunchHandle handle;
  EXPECT_FALSE(Process::LaunchChildProcess((folder / "not-a-program").c_str(), &parms, &handle));
  EXPECT_EQ(handle.error, Process::kLaunchErrorNone);
}

TEST(Launch, ATaskWaitsForExitWithItsCodeAndOneCallback) {
  TempDir folder;
  ExitCount exits;
  Process::LaunchParms parms = Parms({"exit\n42"});  // task arguments are split at newlines
  parms.useTask = true;
  parms.waitForExit = true;
  parms.onExit = &ExitCount::Count;
  parms.onExitArg = &exits;
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
  // Returned only after the end.
  EXPECT_EQ(handle.state, Process::kLaunchEnded);
  EXPECT_EQ(handle.exitCode, 42);
  EXPECT_EQ(handle.error, Process::kLaunchErrorNone);
  EXPECT_EQ(exits.calls, 1);
  EXPECT_FALSE(Alive(handle.pid));
  Process::Sleep(150);
  EXPECT_EQ(exits.calls, 1);
}

TEST(Launch, ATaskRunsInItsWorkingDirectory) {
  TempDir folder;
  Process::LaunchParms parms = Parms({"report\nrelative-report"});
  parms.useTask = true;
  parms.waitForExit = true;
  parms.workingDirectory = folder.path().c_str();
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
  EXPECT_EQ(handle.exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(folder / "relative-report"));

  // Only the directory differs from the launch that worked, so the failure can come from nothing
  // else. Unlike a direct start that fails, a task records kLaunchErrorFailed.
  Process::LaunchParms missing = parms;
  missing.workingDirectory = "/nonexistent/folder";
  Process::LaunchHandle failed;
  EXPECT_FALSE(Process::LaunchChildProcess(HelperPath(), &missing, &failed));
  EXPECT_EQ(failed.error, Process::kLaunchErrorFailed);
}

TEST(Launch, DestroyingTheHandleStopsTheMonitorButNotTheChild) {
  auto handle = std::make_unique<Process::LaunchHandle>();
  Process::LaunchParms parms = Parms({"sleep", "60000"});
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, handle.get()));
  const int32_t pid = handle->pid;
  EXPECT_EQ(handle->state, Process::kLaunchStarted);
  ASSERT_NE(handle->monitor, nullptr);
  // What the destructor does first, seen from outside: the monitor stops at
  // its next step and records why.
  handle->cancel = true;
  // Joining the monitor first is what makes the following reads meaningful, as it sets the error
  // on its own thread. The state stays at kLaunchStarted because only the watching has ended, not
  // the child.
  ASSERT_TRUE(Tarnwick::Thread::WaitForever(handle->monitor));
  EXPECT_EQ(handle->error, Process::kLaunchErrorCancelled);
  EXPECT_EQ(handle->state, Process::kLaunchStarted);
  handle.reset();
  EXPECT_TRUE(Alive(pid));

  // The destructor alone: it returns although the child runs on.
  auto second = std::make_unique<Process::LaunchHandle>();
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, second.get()));
  const int32_t secondPid = second->pid;
  second.reset();
  EXPECT_TRUE(Alive(secondPid));
  ::kill(pid, SIGKILL);
  ::kill(secondPid, SIGKILL);
}

TEST(Launch, AnExitCallbackOutlivesTheHandle) {
  ExitCount exits;
  int32_t pid = -1;
  {
    Process::LaunchParms parms = Parms({"sleep", "300"});
    parms.onExit = &ExitCount::Count;
    parms.onExitArg = &exits;
    Process::LaunchHandle handle;
    ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
    pid = handle.pid;
  }  // gone while the child still runs
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(exits.calls, 0);
  EXPECT_TRUE(Eventually([&] { return exits.calls == 1; }));
  Process::Sleep(150);
  EXPECT_EQ(exits.calls, 1);

  // The same through the short forms, which keep no handle.
  ExitCount shortForm;
  int32_t shortPid = -1;
  const char* arguments[] = {"exit", "0"};
  ASSERT_TRUE(Process::LaunchChildProcessWithArguments(HelperPath(), 2, arguments, &ExitCount::Count, &shortForm,
                                                       false, &shortPid, false));
  EXPECT_GT(shortPid, 0);
  EXPECT_TRUE(Eventually([&] { return shortForm.calls == 1; }));
}

TEST(Launch, TheMonitorTimesOutInMilliseconds) {
  ExitCount exits;
  Process::LaunchParms parms = Parms({"sleep", "60000"});
  parms.timeout = 150;
  parms.waitForExit = true;
  parms.onExit = &ExitCount::Count;
  parms.onExitArg = &exits;
  Process::LaunchHandle handle;
  const uint32_t start = Tarnwick::Time::Milliseconds();
  // A timeout is not a failed launch: the call returns true and only the error tells that the wait
  // was given up.
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
  // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967200 to 100
  // gives 196.
  const uint32_t waited = Tarnwick::Time::Milliseconds() - start;
  EXPECT_EQ(handle.error, Process::kLaunchErrorTimedOut);
  EXPECT_GE(waited, 150u);
  EXPECT_LT(waited, 5000u);
  EXPECT_EQ(exits.calls, 0);
  ::kill(handle.pid, SIGKILL);
}

TEST(Launch, ArgumentTextIsSplitAtNewlines) {
  TempDir folder;
  // Blank pieces between newlines are dropped, so this text gives three arguments: report, the
  // path and last. With the three lines the helper writes first, the report has six lines and
  // "last" stands at index 5.
  const std::string text = "report\n" + (folder / "report") + "\n\n\nlast\n";
  int32_t pid = -1;
  ExitCount exits;
  ASSERT_TRUE(Process::LaunchChildProcessWithArguments(HelperPath(), text.c_str(), &ExitCount::Count, &exits, false,
                                                       &pid, true));
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(folder / "report"); }));
  const auto lines = Lines(ReadFile(folder / "report"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "last");

  int32_t none = 0;
  EXPECT_FALSE(Process::LaunchChildProcess((folder / "missing").c_str(), nullptr, nullptr, false, &none));
  EXPECT_EQ(none, -1);
}

TEST(Launch, NoZombiesAfterAHundredLaunches) {
  for (int i = 0; i < 100; ++i) {
    Process::LaunchParms parms = Parms({"exit", "0"});
    // Without a handle the caller has nothing to wait on, so the launch code itself must reap the
    // children; an ended child nobody waits for would remain a zombie.
    ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, nullptr));
  }
  EXPECT_TRUE(Eventually([] { return ProcessFixtures::CountZombieChildren() == 0; }));
}

TEST(ElevatedLaunch, SplitsArgumentElementsAndAsksForTheAdministratorRight) {
  TempDir folder;
  ScriptedElevation elevation;
  const std::string report = folder / "report";
  // An elevated launch splits its elements at newlines, where a direct one would pass this element
  // as a single argument. The blank piece is dropped, leaving three arguments.
  Process::LaunchParms parms = Parms({Tarnwick::string("report\n") + report.c_str() + "\n\n--elevated"},
                                     Process::kPrivilegesElevated);
  parms.waitForExit = true;
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
  EXPECT_EQ(handle.error, Process::kLaunchErrorNone);
  EXPECT_EQ(handle.state, Process::kLaunchEnded);
  const auto requests = elevation.service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].right, "system.privilege.admin");
  EXPECT_EQ(requests[0].flags, 0x13u);
  EXPECT_EQ(requests[0].tool, HelperPath());
  EXPECT_EQ(requests[0].arguments, (std::vector<std::string>{"report", report, "--elevated"}));
  EXPECT_TRUE(requests[0].freed);
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "--elevated");
}

TEST(ElevatedLaunch, AnswersOfTheAuthorization) {
  ScriptedElevation elevation;
  // Each row lets one of the three answers fail, with zeros for the others. The outcome follows
  // the code and not the position: a cancelled answer gives kLaunchErrorNotAuthorized in second or
  // third place, and an internal error gives kLaunchErrorFailed in first or second.
  const struct {
    Elevation::ScriptedService::Answers answers;
    int32_t error;
  } cases[] = {
      {{Elevation::errAuthorizationInternal, 0, 0}, Process::kLaunchErrorFailed},
      {{0, Elevation::errAuthorizationCanceled, 0}, Process::kLaunchErrorNotAuthorized},
      {{0, Elevation::errAuthorizationDenied, 0}, Process::kLaunchErrorNotAuthorized},
      {{0, Elevation::errAuthorizationInternal, 0}, Process::kLaunchErrorFailed},
      {{0, 0, Elevation::errAuthorizationToolExecuteFailure}, Process::kLaunchErrorFailed},
      {{0, 0, Elevation::errAuthorizationCanceled}, Process::kLaunchErrorNotAuthorized},
  };
  for (const auto& c : cases) {
    elevation.service.Push(c.answers);
    Process::LaunchParms parms = Parms({"exit", "0"}, Process::kPrivilegesElevated);
    Process::LaunchHandle handle;
    EXPECT_FALSE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
    EXPECT_EQ(handle.error, c.error);
  }
  for (const auto& request : elevation.service.Requests()) EXPECT_TRUE(request.freed);
}

TEST(ElevatedLaunch, FiftyArgumentsAreTooMany) {
  ScriptedElevation elevation;
  Process::LaunchParms parms = Parms({}, Process::kPrivilegesElevated);
  // 49 is the largest count that passes. The element added later, with its trailing newline,
  // splits into b alone since the empty rest is dropped, which makes exactly 50 and is refused.
  for (int i = 0; i < 49; ++i) parms.args.push_back("a");
  Process::LaunchHandle fits;
  EXPECT_TRUE(Process::LaunchChildProcess("/bin/true", &parms, &fits));
  parms.args.push_back("b\n");  // 50 once split
  Process::LaunchHandle handle;
  EXPECT_FALSE(Process::LaunchChildProcess("/bin/true", &parms, &handle));
  EXPECT_EQ(handle.error, Process::kLaunchErrorBadArguments);
  EXPECT_TRUE(elevation.service.Requests().back().tool.empty());  // nothing was run
}

TEST(ElevatedLaunch, TheDefaultElevatesOnlyForRoot) {
  ScriptedElevation elevation;
  Process::LaunchParms parms = Parms({"exit", "0"}, Process::kPrivilegesIfRoot);
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(HelperPath(), &parms, &handle));
  EXPECT_EQ(elevation.service.Requests().size(), ::geteuid() == 0 ? 1u : 0u);
}

// The hand-over of arguments to a child launched without them. The
// temporary folder lies in a folder of the test's own, for the children
// too.
class ArgumentHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the pointer takes that way of opening an application out of use, so the launches in
    // these tests depend on the handed-over file. GetTempPath sees the changed TMPDIR because the
    // members are built before SetUp runs.
    System_ArgumentPassing::LSOpenApplication_ = nullptr;
    char folder[Process::kPathSize];
    ASSERT_TRUE(Process::GetTempPath(folder, sizeof folder));
    tempItems = folder;
  }
  void TearDown() override { System_ArgumentPassing::LSOpenApplication_ = saved; }
  // Declaration order matters: the folder must exist before TMPDIR is pointed at it, and since
  // members are destroyed in reverse, the scoped environment ends before the folder goes.
  TempDir temp;
  ProcessFixtures::ScopedEnvironment tmpdir{"TMPDIR", temp.path().c_str()};
  std::string tempItems;
  System_ArgumentPassing::OpenApplicationFunction saved = System_ArgumentPassing::LSOpenApplication_.load();
};

TEST_F(ArgumentHandOver, TheFileIsPrivateAndNamedForTheParent) {
  const std::string path = System_ArgumentPassing::PathForPSN(System_ArgumentPassing::SerialNumberOf(::getpid()));
  char expected[128];
  // The process number fills the last eight of sixteen upper-case hex digits: process 4660 gives
  // 0000000000001234.
  std::snprintf(expected, sizeof expected, "/net.vantor.core.arguments-00000000%08X.plist", static_cast<unsigned>(::getpid()));
  EXPECT_EQ(path, tempItems + expected);
  EXPECT_EQ(tempItems, temp / ("TemporaryItems-" + std::to_string(::geteuid())));
  EXPECT_EQ(TestSupport::Permissions(tempItems), 0700u);
  ASSERT_TRUE(System_ArgumentPassing::HandOverArguments(HelperPath(), {"one\n\ntwo", "three"}));
  EXPECT_EQ(TestSupport::Permissions(path), 0600u);
  Platform::PropertyList::Value dictionary;
  ASSERT_TRUE(Platform::PropertyList::ReadFile(path.c_str(), dictionary));
  // The elements are joined with newlines and blank lines are dropped, so element boundaries and
  // inner newlines look the same to the reader: two elements come out as three lines.
  EXPECT_STREQ(dictionary.FindString(System_ArgumentPassing::KeyForExecutable(HelperPath())), "one\ntwo\nthree");
}

TEST_F(ArgumentHandOver, AChildLaunchedWithoutArgumentsReadsThemAndDeletesTheFile) {
  TempDir folder;
  const std::string bundle = MakeBundle(folder.path(), "Handed", "Handed", "Handed", HelperPath());
  const std::string report = folder / "report";
  // The launch call carries no arguments: the helper learns what to do from
  // the hand-over alone.
  Process::LaunchParms parms = Parms({Tarnwick::string("report\n") + report.c_str(), "-psn_0_42", "extra"});
  parms.waitForExit = true;
  Process::LaunchHandle handle;
  ASSERT_TRUE(Process::LaunchChildProcess(bundle.c_str(), &parms, &handle));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
  const auto lines = Lines(ReadFile(report));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], bundle);
  EXPECT_EQ(lines[3], "report");
  EXPECT_EQ(lines[5], "extra");  // "-psn_" arguments are never the program's
  EXPECT_FALSE(std::filesystem::exists(System_ArgumentPassing::PathForPSN(System_ArgumentPassing::SerialNumberOf(::getpid()))));
}

TEST_F(ArgumentHandOver, OnlyTheUsersOwnRegularFileIsRead) {
  // The test plays the child here: GetExtraArguments looks for a file named for the parent of the
  // calling process, hence getppid.
  const std::string path = System_ArgumentPassing::PathForPSN(System_ArgumentPassing::SerialNumberOf(::getppid()));
  Platform::PropertyList::Value dictionary = Platform::PropertyList::Value::Dictionary();
  dictionary.Set(Platform::Bundle::MainBundlePath(), Platform::PropertyList::Value::String("--handed"));
  const std::string text = Platform::PropertyList::Write(dictionary);

  // A link to a file is not followed.
  std::ofstream(tempItems + "/elsewhere") << text;
  // The target holds a valid dictionary for this program, so an empty answer can only come from
  // refusing the link.
  std::filesystem::create_symlink(tempItems + "/elsewhere", path);
  EXPECT_EQ(System_ArgumentPassing::GetExtraArguments(), "");
  std::filesystem::remove(path);

  if (::geteuid() == 0) {  // only root can give a file away
    std::ofstream(path) << text;
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(System_ArgumentPassing::GetExtraArguments(), "");
    EXPECT_TRUE(std::filesystem::exists(path));  // someone else's: left alone
    std::filesystem::remove(path);
  }

  std::ofstream(path) << text;
  EXPECT_EQ(System_ArgumentPassing::GetExtraArguments(), "--handed");
  EXPECT_FALSE(std::filesystem::exists(path));  // read once, then gone
  EXPECT_EQ(System_ArgumentPassing::GetExtraArguments(), "");
}

TEST(ProcessArguments, AreTheCommandLineWithoutSerialNumbers) {
  Process::Arguments arguments;
  ASSERT_GE(arguments.Argc(), 1);
  EXPECT_NE(std::string(arguments.Argv()[0]).find("test_system_process"), std::string::npos);
  for (int i = 0; i < arguments.Argc(); ++i) EXPECT_NE(std::strncmp(arguments.Argv()[i], "-psn_", 5), 0);
  const char* added[] = {"a"};
  Process::Arguments::AddArguments(1, added);
  EXPECT_EQ(Process::envArgc, 1);
  // Compares addresses, not text: the array is kept by pointer, so it must live as long as the
  // arguments are used.
  EXPECT_EQ(Process::envArgv, added);
}

}  // namespace
