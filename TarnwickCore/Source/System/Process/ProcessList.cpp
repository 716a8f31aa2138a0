// Other processes: the running applications and the kernel's records.
#include "Tarnwick/Process.h"

#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"
#include "processes/Processes.h"

#include <string>
#include <vector>

namespace Tarnwick::Process {

namespace {

// Answers questions about other processes from two sources: kernel records looked up by process
// id, and the list of running applications searched by bundle path. Both application searches turn
// backslashes into slashes before comparing. Each call asks the platform layer afresh and nothing
// is kept in between, so an answer can be out of date as soon as it is returned.
std::string UniversalPath(const char* path) {
  std::string text = path;
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

int64_t GetProcessStartTime(int32_t pid) {
  Platform::Processes::ProcessRecord record;
  // 0 stands for a record that could not be read.
  return Platform::Processes::ReadProcessRecord(pid, record) ? Time::FromUnixTime64(record.startTimeUnix) : 0;
}

bool IsProcessRunning(int32_t pid) {
  Platform::Processes::ProcessRecord record;
  return Platform::Processes::ReadProcessRecord(pid, record);
}

bool GetProcessNameFromPid(int32_t pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  Platform::Processes::ProcessRecord record;
  if (!Platform::Processes::ReadProcessRecord(pid, record)) return false;
  String::Copy(buffer, record.name, size);
  return true;
}

bool IsProcessRunning(const char* path, int32_t* /*pid: never written*/, bool nameOnly) {
  if (!path) return false;
  const std::string wanted = UniversalPath(path);
  std::vector<Platform::Processes::Application> applications;
  // False here means the list could not be had, which callers cannot tell from an application that
  // is not running.
  if (!Platform::Processes::RunningApplications(applications)) return false;
  for (const Platform::Processes::Application& application : applications) {
    const std::string& bundle = application.bundlePath;
    // By name: the path begins the bundle's folder name.
    if (nameOnly && String::EqualI(wanted.c_str(), String::FindFilename(bundle.c_str()), wanted.size())) return true;
    // By place: the path is the bundle or lies inside it (X.app/Contents,
    // never X.app2).
    if (String::EqualI(wanted.c_str(), bundle.c_str(), bundle.size()) &&
        (wanted.size() == bundle.size() || wanted[bundle.size()] == '/'))
      return true;
  }
  return false;
}

bool ListMatchingProcesses(const char* name, ListCallback callback, void* context, bool /*flag: not used*/) {
  if (!name || !callback) return false;
  std::string wanted = UniversalPath(name);
  // Without this, "/Applications/X.app/" would leave an empty last component and match nothing by
  // name; a lone "/" is kept.
  if (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  const char* component = String::FindFilename(wanted.c_str());
  std::vector<Platform::Processes::Application> applications;
  if (!Platform::Processes::RunningApplications(applications)) return false;
  for (const Platform::Processes::Application& application : applications) {
    const char* bundleName = String::FindFilename(application.bundlePath.c_str());
    if (!String::EqualI(component, bundleName, String::Length(bundleName))) continue;
    // Callbacks already made for earlier matches stand, so false does not mean that nothing was
    // reported.
    if (application.pid <= 0) return false;  // its id cannot be read
    // The path points into the local list, so the callback must copy it to keep it.
    callback(application.bundlePath.c_str(), application.pid, context);
  }
  // True means the list was walked to its end, even when nothing matched.
  return true;
}

}  // namespace Tarnwick::Process
