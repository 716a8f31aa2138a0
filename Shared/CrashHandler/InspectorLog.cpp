// The crash log file and the texts of the report's identity.
#include "CrashHandler/InspectorBug.h"

#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Process.h"

#include <mutex>

namespace Inspector {

const char* GetPlatformString(int32_t platform) {
  switch (platform) {
    case kAll:
      return "All";
    case kAllPC:
      return "All PC";
    case kAllMac:
      return "All Mac";
    default:
      return "None";
  }
}

const char* GetPriorityString(int32_t priority) {
  switch (priority) {
    case kCritical:
      return "1 - Critical";
    case kHigh:
      return "2 - High";
    case kMedium:
      return "3 - Medium";
    case kLow:
      return "4 - Low";
    default:
      return "None";
  }
}

const std::string& InspectorLog::TimeString() {
  static std::once_flag once;
  static std::string time;
  // The first caller formats the time while any concurrent caller waits, and later calls return
  // the same string. Logs opened minutes apart in one process therefore carry the same time in
  // their names.
  std::call_once(once, [] {
    char text[64];
    Tarnwick::Debug::Kernel::GetTimeString(text, sizeof text);
    time = text;
  });
  return time;
}

bool InspectorLog::Initialize() {
  // A log left open by an earlier call is closed first, so one object can be initialized
  // repeatedly. The result is ignored because having nothing open is normal here.
  Shutdown();
  char folder[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetProcessDirectory(folder, sizeof folder)) return false;
  std::string errors = std::string(folder) + "Errors";
  if (!Tarnwick::Debug::Kernel::MakeDirectory(errors.c_str())) return false;
  if (!m_report.Initialize((errors + "/" + TimeString() + " Crash.txt").c_str())) return false;
  // The name is read back from the report, since a counter may have been added to the one
  // requested. A failed call returns earlier and leaves the previous path in place.
  m_path = m_report.path().c_str();
  return true;
}

bool InspectorLog::AddElement(const char* name, const std::string& value) {
  // The value is passed as a C string, so its text ends at the first NUL byte.
  return m_report.IsOpen() && m_report.AppendElement(name, value.c_str());
}

bool InspectorLog::AddData(const std::string& text) { return m_report.IsOpen() && m_report.AppendData(text.c_str()); }

bool InspectorLog::Shutdown() { return m_report.Close(); }

}  // namespace Inspector
