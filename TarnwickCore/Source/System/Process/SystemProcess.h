// Internals of Tarnwick::Process shared by its sources: the link between a
// launch handle and its monitor, reading a descriptor whole, and the
// hand-over of arguments to children started without them.
#pragma once

#include "Tarnwick/Process.h"
#include "Tarnwick/StdMutex.h"
#include "launch/Launch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace System_Process {

// What the monitor thread sees of its handle. The handle may go first: its
// destructor then clears `handle` (under the mutex) and the monitor writes
// nothing more. `keepsRunning`: the launch has an exit callback, so the
// monitor outlives the handle rather than stopping with it.
struct MonitorLink {
  Tarnwick::Lock::StdMutex mutex;
  Tarnwick::Process::LaunchHandle* handle TW_GUARDED_BY(mutex);
  const bool keepsRunning;

  MonitorLink(Tarnwick::Process::LaunchHandle* handle, bool keepsRunning) : handle(handle), keepsRunning(keepsRunning) {}
  bool Cancelled();
  void Ended(bool task, int32_t exitCode);
  void Failed(int32_t error);
};

// Reads the descriptor to its end into `text` (replacing what it held),
// retrying interrupted reads; false on a read error or once the text would
// pass `limit` bytes (what was read by then stays in `text`).
bool ReadToEnd(int descriptor, std::string& text, size_t limit = SIZE_MAX);

}  // namespace System_Process

namespace System_ArgumentPassing {

// The launch call that carries arguments (the launch stand-in's
// OpenApplication); null makes launches hand their arguments over in a file
// instead, as on systems without that call.
using OpenApplicationFunction = int32_t (*)(uint32_t version, uint32_t flags, const std::string& executable,
                                            const std::vector<std::string>& arguments,
                                            std::shared_ptr<Platform::Launch::Child>& child);
extern std::atomic<OpenApplicationFunction> LSOpenApplication_;

// A process's serial number: here the high word 0 and the process id.
struct ProcessSerialNumber {
  uint32_t highLongOfPSN;
  uint32_t lowLongOfPSN;
};
ProcessSerialNumber SerialNumberOf(int32_t pid);

// The hand-over file of a process: the temporary folder, "/", the maker's
// reverse-domain prefix, ".core.arguments-", both words as "%08X%08X" and
// ".plist"; "" when the temporary folder cannot be had.
std::string PathForPSN(const ProcessSerialNumber& psn);

// Parent side, before a launch without arguments: records the arguments
// (split at newlines, joined by newlines) under the child's bundle and
// writes the whole dictionary to this process's hand-over file (mode 0600,
// replaced atomically). False when it cannot be written.
bool HandOverArguments(const std::string& executable, const std::vector<Tarnwick::string>& arguments);

// Child side: the text handed over for this process by its parent, read
// from the parent's hand-over file when that is a regular file of this
// user, which is then deleted; "" when there is none.
Tarnwick::string GetExtraArguments();

// The key a child's arguments are kept under: the canonical path of the
// bundle it will run as (or of its executable's folder).
std::string KeyForExecutable(const std::string& executable);

}  // namespace System_ArgumentPassing
