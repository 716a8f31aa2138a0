// Inspector — the identity of a crash report and the crash log it is
// written into.
//
// `InspectorLog` is the log file: "<local time> Crash.txt" in the folder
// "Errors" of the process directory (created 0755 when missing), where the
// time is formed once per process and reused by every later log. The file
// is new: a name that is taken gets a counter after the time. It is made
// 0644 and never written through a link (Tarnwick/Debug/Report.h).
#pragma once

#include "Tarnwick/Debug/Report.h"

#include <cstdint>
#include <string>

namespace Inspector {

enum Platform : int32_t { kAll = 0, kAllPC = 1, kAllMac = 2 };
enum Priority : int32_t { kCritical = 0, kHigh = 1, kMedium = 2, kLow = 3 };

// "All", "All PC", "All Mac"; "None" for any other value.
const char* GetPlatformString(int32_t platform);
// "1 - Critical" ... "4 - Low"; "None" for any other value.
const char* GetPriorityString(int32_t priority);

class InspectorLog {
 public:
  InspectorLog() = default;
  ~InspectorLog() { Shutdown(); }
  InspectorLog(const InspectorLog&) = delete;
  InspectorLog& operator=(const InspectorLog&) = delete;

  // Creates "Errors" when needed and opens a new log; false when either
  // fails.
  bool Initialize();
  // One element ("<name:>", value, "<:name>", an empty line; "\r\n" line
  // ends); false when the log is not open or the write failed.
  bool AddElement(const char* name, const std::string& value);
  // Raw text; false when the log is not open or the write failed.
  bool AddData(const std::string& text);
  // Closes the log; false when it was not open or a write failed.
  bool Shutdown();

  const std::string& path() const { return m_path; }
  bool IsOpen() const { return m_report.IsOpen(); }

  // The time part of every log name of this process.
  static const std::string& TimeString();

 private:
  std::string m_path;
  Tarnwick::Debug::InspectorReport m_report;
};

struct InspectorBug {
  int32_t projectId = -1;  // −1: no element, no report sent
  std::string executable;
  std::string buildNumber;
  std::string module;
  std::string language;
  std::string logPath;
  int32_t issueTypeFlag = 0;  // 0 writes the issue type "Exception"
  int32_t priority = -1;
  int32_t platform = kAllMac;
};

}  // namespace Inspector
