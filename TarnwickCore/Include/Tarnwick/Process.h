// Tarnwick::Process — facts about this process and the others, the standard
// folders, and starting child processes.
//
// Paths are texts with '/' separators ('\\' is accepted on input and turned
// into '/'). Buffers belong to the caller and come with their size,
// terminator included; where a size is fixed it is `kPathSize`. Functions
// report failure by their result (false, 0 or -1) and leave the buffer as
// it was; nothing here throws, logs or touches the error stack.
//
// The running application is its main bundle: the "Name.app" folder whose
// Contents/MacOS holds the executable, or, for a program outside a bundle,
// the executable's folder. The running applications of the machine are the
// processes whose executable lies in a bundle (see platform/processes).
//
// Launching. `LaunchChildProcess` starts a program, or an application
// bundle's executable, as this user (through the launch stand-in), as a
// task with its own working directory, or with administrator rights
// (through the elevation stand-in). A `LaunchHandle`, when given, receives
// the outcome and owns the monitor thread that watches the child; an exit
// callback is called once when the child ends. Every child is reaped by the
// launch stand-in, so none is left a zombie, watched or not.
#pragma once

#include "Tarnwick/String.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace System_Process {
struct MonitorLink;
}

namespace Tarnwick::Thread {
struct ThreadRecord;
}

namespace Tarnwick::Process {

inline constexpr size_t kPathSize = 1024;

// ---- This process and its folders -----------------------------------------

// The running application's bundle (not its executable). False for a null
// buffer, a size below 1 or no path; a longer path is cut to the size.
bool GetProcessPath(char* buffer, size_t size);
// The folder holding the application bundle, ending with '/'.
bool GetProcessDirectory(char* buffer, size_t size);
// The user's temporary folder for items that need not survive a restart
// (created when missing; private to the user). False unless the size is at
// least `kPathSize`.
bool GetTempPath(char* buffer, size_t size);
// The data folder shared by the user's programs (created when missing).
// False unless the size is at least `kPathSize`.
bool GetSharedDataPath(char* buffer, size_t size);
// The user's library folder (created when missing); the buffer holds
// `kPathSize` bytes.
bool GetUserSpecificLibraryPath(char* buffer);

// Makes a new directory, mode 0700, named "<prefix>_XXXXXXXX" (eight
// upper-case hexadecimal digits of a random number; prefix null: "Temp")
// under "Tarnwick" in the temporary folder, and returns its path. A name
// that exists already is never reused: up to three names are tried. False
// when the temporary folder cannot be had, the path does not fit or no
// directory could be made.
bool CreateTempDirectory(const char* prefix, char* buffer, size_t size);
// Creates a new empty file "<directory>/<prefix>" plus eight unique
// characters (mode 0600) and returns its path in the buffer (`kPathSize`
// bytes). False when it cannot be created.
bool MakeTempFile(const char* directory, const char* prefix, char* buffer);

// The machine's name; "<unknown>" (cut to the buffer) when it has none.
// Returns the buffer.
char* GetComputerName(char* buffer, size_t size);

int32_t GetCurrentProcessID();

// ---- Other processes --------------------------------------------------------

// Library time of the process's start (whole seconds); 0 when it does not
// exist.
int64_t GetProcessStartTime(int32_t pid);
// Whether the system knows a process with the id.
bool IsProcessRunning(int32_t pid);
// Whether a running application matches the path: the path is the
// application's bundle or lies inside it (compared without regard to case);
// with `nameOnly`, also when the path begins the bundle's folder name.
// `pid` is never written.
bool IsProcessRunning(const char* path, int32_t* pid, bool nameOnly);
// The process's short command name (at most 16 characters).
bool GetProcessNameFromPid(int32_t pid, char* buffer, size_t size);

using ListCallback = void (*)(const char* bundlePath, int32_t pid, void* context);
// Calls the callback for every running application whose bundle's folder
// name begins the last component of `name` (compared without regard to
// case, over the folder name's length), in the system's order. False for a
// null name or callback, when the list cannot be had, or when a matching
// application's id cannot be read (the walk stops there). `flag` is not used.
bool ListMatchingProcesses(const char* name, ListCallback callback, void* context, bool flag);

// Sleeps; always true.
bool Sleep(uint32_t milliseconds);

// The bundle's executable (the buffer holds `kPathSize` bytes); false when
// the bundle has none.
bool GetExecutablePathFromAppBundle(char* buffer, const char* bundlePath);

// ---- Arguments --------------------------------------------------------------

// The process's arguments as it received them, the program first, without
// any "-psn_" argument; followed, where a parent handed arguments over in a
// file (launches without arguments), by those.
class Arguments {
 public:
  Arguments();
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int Argc() const { return static_cast<int>(argv.size()); }
  const char** Argv() { return argv.data(); }

  // Stores them in `envArgc` and `envArgv`, which nothing reads.
  static void AddArguments(int count, const char** arguments);

  std::vector<const char*> argv;  // into `storage`
  std::vector<char> storage;      // every argument followed by a NUL
};

extern int envArgc;
extern const char** envArgv;

// ---- Child processes --------------------------------------------------------

using ExitCallback = void (*)(void* argument);

// `LaunchParms::privileges`.
inline constexpr int32_t kPrivilegesIfRoot = 0;  // elevated when this process runs as root
inline constexpr int32_t kPrivilegesElevated = 2;
inline constexpr int32_t kPrivilegesNever = 1;   // any other value too

// An elevated launch takes fewer arguments than this.
inline constexpr size_t kMaxElevatedArguments = 50;

struct LaunchParms {
  // The arguments (the program's name is not one of them). For elevated
  // and task launches an element may hold several, separated by newlines;
  // a plain launch passes each element as one argument.
  std::vector<Tarnwick::string> args;
  const char* workingDirectory = nullptr;  // task launches only
  int32_t privileges = kPrivilegesIfRoot;
  // The launch returns only once the child has ended (needs a handle or an
  // exit callback).
  bool waitForExit = false;
  // Bring a running instance of the application forward instead of
  // starting a new one.
  bool reuseInstance = false;
  // Milliseconds the monitor watches the child before giving up (error 6);
  // 0: no limit.
  uint32_t timeout = 0;
  ExitCallback onExit = nullptr;  // called once, on the monitor thread, when the child ends
  void* onExitArg = nullptr;
  bool useTask = false;  // a task launch: working directory, exit code
};

// `LaunchHandle::state`.
inline constexpr int32_t kLaunchEnded = 0;
inline constexpr int32_t kLaunchStarted = 1;
inline constexpr int32_t kLaunchPreparing = 2;

// `LaunchHandle::error`.
inline constexpr int32_t kLaunchErrorNone = 0;
inline constexpr int32_t kLaunchErrorNoExecutable = 1;   // path missing, or a bundle without executable
inline constexpr int32_t kLaunchErrorBadArguments = 2;   // too many arguments for an elevated launch
inline constexpr int32_t kLaunchErrorFailed = 3;         // authorization or start failed
inline constexpr int32_t kLaunchErrorNotAuthorized = 5;  // the user cancelled or was refused
inline constexpr int32_t kLaunchErrorTimedOut = 6;
inline constexpr int32_t kLaunchErrorCancelled = 7;

// The outcome of a launch, owned by the caller; written by the launch and
// then by its monitor thread. Destroying it stops a monitor that has no
// exit callback (error 7) and waits for it; a monitor with an exit
// callback goes on watching until the child ends, and calls it. The child
// itself is never stopped.
struct LaunchHandle {
  LaunchHandle();
  ~LaunchHandle();
  LaunchHandle(const LaunchHandle&) = delete;
  LaunchHandle& operator=(const LaunchHandle&) = delete;

  std::atomic<int32_t> state{-1};
  std::atomic<int32_t> error{-1};
  std::atomic<int32_t> pid{-1};       // the child's id when known
  std::atomic<int32_t> exitCode{-1};  // task launches: the exit code, or the signal that ended it
  std::atomic<bool> cancel{false};
  Thread::ThreadRecord* monitor = nullptr;
  std::shared_ptr<System_Process::MonitorLink> link;  // the monitor's view of this handle
};

// Starts the program at the path, or the executable of the application
// bundle at the path (a directory), as `parms` says (null: all defaults);
// true when the child was started. With a handle its fields tell the
// outcome; a failed plain launch leaves `error` at 0.
bool LaunchChildProcess(const char* path, const LaunchParms* parms, LaunchHandle* handle);
// Without arguments; `pid` (when not null) receives the child's id, -1 when
// none was reported.
bool LaunchChildProcess(const char* path, ExitCallback onExit, void* onExitArg, bool reuseInstance, int32_t* pid);
// With the arguments of the text, split at newlines (empty pieces dropped).
bool LaunchChildProcessWithArguments(const char* path, const char* argumentText, ExitCallback onExit,
                                     void* onExitArg, bool reuseInstance, int32_t* pid, bool waitForExit);
// With `count` arguments.
bool LaunchChildProcessWithArguments(const char* path, int count, const char* const* arguments,
                                     ExitCallback onExit, void* onExitArg, bool reuseInstance, int32_t* pid,
                                     bool waitForExit);

}  // namespace Tarnwick::Process
