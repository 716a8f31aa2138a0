// Bootstrapper::UtilManager — the installer's log and its analytics outlet.
//
// The log: one file per run, "Setup-YYYYMMDD-hhmmssmmm.log" (local time of
// its creation) in the game's setup folder's "Log" folder, the ten newest
// kept. Each line is "YYYY/MM/DD hh:mm:ss.mmm - <message>\n", cut to 1023
// characters (a message that long loses its line feed). Until
// `setupLogFile` succeeds, and after `pauseLogging`, lines are dropped. A
// message that begins with "--" is not written: split at line feeds it
// must give exactly three pieces, and becomes an error event of the
// "invisible" category with the first as action and the second as label
// (the version library reports its retries that way); otherwise it is
// dropped.
//
// The events: error events (`logEvent`), page views (`logAnalytics`) and
// install reports (`logInstallReport`) go to the launch manager's analytics
// outlet, never failing their caller.
//
// The crash test of "--crashdelay": `makeCrashAfter` starts a thread that
// faults the process after the delay.
//
// Threads: used by the worker, the main thread and the agent client's
// thread. Lines are written whole under a lock, so they never mix; the
// step of the error events is guarded the same way.
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Bootstrapper {

class AnalyticsOutlet;
class Locator;

class UtilManager {
 public:
  enum GAEventCategory : int32_t {
    kErrorImpression = 0,    // "bootstrapper error-impression"
    kErrorClickThrough = 1,  // "bootstrapper error-click-through"
    kErrorInvisible = 2,     // "bootstrapper error-invisible"
    kBootstrapperError = 3,  // "Bootstrapper Error"
  };
  static const char* const s_eventCategory[4];

  UtilManager();
  // Closes the log with "Closing logs.".
  ~UtilManager();
  UtilManager(const UtilManager&) = delete;
  UtilManager& operator=(const UtilManager&) = delete;

  // The locator names the run in the log's first line; `setupMode` is sent
  // in install reports; events go to the outlet (which outlives this).
  void Initialize(Locator* locator, bool setupMode, AnalyticsOutlet* outlet);

  // Creates the folder when missing (0755) and a new log file in it (0644),
  // writes the first line and keeps the ten newest logs. A file that cannot
  // be created leaves logging off ("Could not open log file at '%s'.
  // Disabling logging." on standard output).
  void setupLogFile(const std::string& folder);
  // Deletes the oldest (by name) "*.log" files of the folder beyond `keep`.
  void deleteExtraLogFiles(const std::string& folder, size_t keep);

  void logReport(const char* message);
  void logFormatReport(const char* format, ...) TARNWICK_PRINTF(2, 3);
  // Logs the message, then closes the log.
  void pauseLogging(const char* message);
  // Opens the log again for appending and logs the message.
  void resumeLogging(const char* message);

  // An error event; nothing for a null action. The code form sends codes 1
  // to 23 only, the code as the action.
  void logEvent(GAEventCategory category, const char* action, const char* label);
  void logEvent(GAEventCategory category, int code, const char* label);
  // A page view (web analytics only).
  void logAnalytics(const char* page);
  // An install report; the agent builds on disk are sent only when asked
  // (-1 otherwise).
  void logInstallReport(const char* step, const char* page, bool withAgentVersions);
  // Logs the text when the flag is set.
  void handleError(int code, const char* text, int logFlag);

  // The build of the best versioned folder beside the switcher at the path;
  // -1 when the path does not exist, 0 when no folder is found.
  int32_t GetVersionFromSwitcher(const char* path, int32_t searchFlags);

  // Faults the process after the seconds, on the thread "Making Crash
  // Thread".
  void makeCrashAfter(int32_t seconds);

  void setStep(const std::string& step);
  std::string getStep() const;
  std::string logPath() const;
  bool isLogging() const;

 private:
  void WriteLine(const char* message) TW_EXCLUDES(m_lock.mutex);
  void SendEvent(const char* category, const char* action, const char* label);

  std::atomic<int32_t> m_crashDelay{0};
  mutable Tarnwick::Lock::RMutex m_lock;
  Tarnwick::File::StreamRecord* m_logFile TW_GUARDED_BY(m_lock.mutex) = nullptr;
  std::string m_logPath TW_GUARDED_BY(m_lock.mutex);
  Locator* m_locator = nullptr;
  std::string m_step TW_GUARDED_BY(m_lock.mutex) = "Undefined";
  bool m_setupMode = false;
  AnalyticsOutlet* m_outlet = nullptr;
};

// The local broken-down time now.
Tarnwick::Time::TimeRec getTimeRec();

}  // namespace Bootstrapper
