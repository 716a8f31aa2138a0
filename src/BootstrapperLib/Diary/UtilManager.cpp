// The installer's log file and its events.
#include "BootstrapperLib/Diary/UtilManager.h"

#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/VersionedFolders/Switcher.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/Thread.h"
#include "Version/FileVersion.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Bootstrapper {

// Indexed by GAEventCategory, so the order must follow that enum. logEvent masks its index with 3,
// which relies on there being exactly four entries.
const char* const UtilManager::s_eventCategory[4] = {
    "bootstrapper error-impression",
    "bootstrapper error-click-through",
    "bootstrapper error-invisible",
    "Bootstrapper Error",
};

namespace {

// Counts the terminating NUL, so a buffer of this size holds 1023 characters of text.
constexpr size_t kLineSize = 1024;

// An address in the lowest page, which is never mapped. Kept where the
// compiler cannot fold it, so the fault is the program's, not undefined
// behaviour the optimiser may remove.
std::atomic<uintptr_t> s_faultAddress{16};

// Takes ownership of the heap-allocated delay: the value is copied out and the allocation freed
// before the sleep, as nothing after the fault would run. A delay of 5 sleeps 5000 milliseconds.
uint32_t MakingCrashThreadProc(void* argument) {
  const int32_t seconds = *static_cast<int32_t*>(argument);
  delete static_cast<int32_t*>(argument);
  Tarnwick::Process::Sleep(static_cast<uint32_t>(seconds) * 1000u);
  // The crash handler records the fault.
  *reinterpret_cast<volatile int32_t*>(s_faultAddress.load()) = 0;
  return 0;
}

// Collects the names through the untyped context pointer of the directory listing.
struct LogNames {
  std::vector<std::string> names;
};

bool aProcessDirCallback(const Tarnwick::File::ProcessDirParms& parms) {
  // The extension is compared without its dot and with exact case, so "a.log" is taken and "a.LOG"
  // is not. Folders are passed over even when named like a log.
  if (!parms.isDirectory && std::string(Tarnwick::String::FindExtension(parms.name)) == "log")
    static_cast<LogNames*>(parms.context)->names.emplace_back(parms.name);
  return true;
}

}  // namespace

// The timestamp is shifted to local time before it is broken up, so file names and line prefixes
// both show local time.
Tarnwick::Time::TimeRec getTimeRec() {
  Tarnwick::Time::TimeRec rec{};
  Tarnwick::Time::BreakTime(Tarnwick::Time::LocalBias(Tarnwick::Time::GetTimestamp()), rec);
  return rec;
}

UtilManager::UtilManager() = default;

UtilManager::~UtilManager() {
  m_crashDelay = 0;
  // Does nothing when the log is already closed, so destroying a paused or never opened log is
  // harmless.
  pauseLogging("Closing logs.");
}

// Call this before setupLogFile, which writes its first line only when a locator is set. Until an
// outlet is set, events are dropped. The three members are written without the lock, so they must
// be in place before other threads use the object.
void UtilManager::Initialize(Locator* locator, bool setupMode, AnalyticsOutlet* outlet) {
  m_locator = locator;
  m_setupMode = setupMode;
  m_outlet = outlet;
}

void UtilManager::setupLogFile(const std::string& folder) {
  const Tarnwick::Time::TimeRec now = getTimeRec();
  char name[64];
  // The fields have fixed widths, so sorting by name is sorting by time, which deleteExtraLogFiles
  // depends on. At 09:07:03 with 45,000,000 nanoseconds the time part reads "090703045".
  Tarnwick::String::Format(name, sizeof name, "Setup-%04d%02d%02d-%02d%02d%02d%03d.log", now.year, now.month, now.day,
                           now.hour, now.minute, now.second, now.nanosecond / 1'000'000);
  if (!Tarnwick::File::IsDirectory(folder.c_str())) Tarnwick::File::CreateDirectory(folder.c_str(), true, false);
  const std::string path = JoinPaths(folder, name);
  Tarnwick::File::StreamRecord* record = nullptr;
  const bool opened = Tarnwick::File::Open(path.c_str(),
                                           Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite |
                                               Tarnwick::File::kOpenReadShared | Tarnwick::File::kOpenWriteRefresh |
                                               Tarnwick::File::kOpenCreateTruncate | Tarnwick::File::kOpenExclusive,
                                           record);
  {
    // The lock covers just the swap of the file and its path. It must be released before
    // logFormatReport below, because WriteLine takes the same mutex and is declared to exclude it.
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    if (m_logFile) Tarnwick::File::Close(m_logFile);
    m_logFile = opened ? record : nullptr;
    // Kept even when opening failed; resumeLogging tries this path again.
    m_logPath = path;
  }
  if (!opened) {
    std::printf("Could not open log file at '%s'. Disabling logging.\n", path.c_str());
  } else if (m_locator) {
    logFormatReport("Tarnwick Setup v%d at '%s' for %s %s reporting for duty!", Locator::GetRunningSetupBuildNumber(),
                    m_locator->m_processPath.c_str(), m_locator->GetGameUID().c_str(),
                    m_locator->GetLocale().c_str());
  }
  // Runs after the new file is created, so that file counts as one of the ten.
  deleteExtraLogFiles(folder, 10);
}

void UtilManager::deleteExtraLogFiles(const std::string& folder, size_t keep) {
  LogNames found;
  Tarnwick::File::ProcessDirFast(folder.c_str(), &found, &aProcessDirCallback, false);
  // This return also keeps the subtraction below from wrapping round when there are fewer files
  // than `keep`.
  if (found.names.size() <= keep) return;
  std::sort(found.names.begin(), found.names.end());
  // The oldest names sort first, so with 12 files and a `keep` of 10 the excess is 2 and indices 0
  // and 1 are deleted.
  const size_t excess = found.names.size() - keep;
  for (size_t i = 0; i < excess; ++i) {
    logFormatReport("Deleting old log file '%s'", found.names[i].c_str());
    Tarnwick::File::Delete(JoinPaths(folder, found.names[i]).c_str());
  }
}

// Sorts messages into events and lines. The "--" form is handled before the log is looked at, so
// such events go out even while the log is closed.
void UtilManager::logReport(const char* message) {
  if (!message) return;
  if (message[0] == '-' && message[1] == '-') {
    // An event in the form "--action\nlabel\nrest".
    std::vector<std::string> pieces;
    const std::string text(message + 2);
    // Runs of line feeds count as one separator, but a trailing one still yields an empty last
    // piece: "--a\nb\n" gives "a", "b" and "", and is sent, while "--a\nb" gives two pieces and is
    // dropped.
    boost::split(pieces, text, boost::is_any_of("\n"), boost::token_compress_on);
    if (pieces.size() == 3) logEvent(kErrorInvisible, pieces[0].c_str(), pieces[1].c_str());
    return;
  }
  WriteLine(message);
}

// The time is taken under the lock, so the stamps are read in the order in which the lines reach
// the file.
void UtilManager::WriteLine(const char* message) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  if (!m_logFile) return;
  const Tarnwick::Time::TimeRec now = getTimeRec();
  char line[kLineSize];
  const int whole = Tarnwick::String::Format(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d.%03d - %s%s", now.year,
                                             now.month, now.day, now.hour, now.minute, now.second,
                                             now.nanosecond / 1'000'000, message, "\n");
  // Format's result can exceed the buffer, so the count is capped at what the buffer holds. The
  // prefix takes 26 characters: a message of 996 fits with its line feed (1023), while one of 997
  // would need 1024 and is written without it.
  const int32_t length = whole < static_cast<int>(kLineSize) ? whole : static_cast<int32_t>(kLineSize - 1);
  Tarnwick::File::Write(m_logFile, line, length);
}

// The message is cut to the buffer before logReport sees it, and a formatted text that begins with
// "--" is treated as an event too.
void UtilManager::logFormatReport(const char* format, ...) {
  char message[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::String::VFormat(message, sizeof message, format, arguments);
  va_end(arguments);
  logReport(message);
}

void UtilManager::pauseLogging(const char* message) {
  if (!isLogging()) return;
  // WriteLine is called directly, so a closing message is written as a line even if it begins with
  // "--". It needs the lock free, hence the second locking and the second test of m_logFile, which
  // another thread may have closed in between.
  WriteLine(message);
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  if (m_logFile) Tarnwick::File::Close(m_logFile);
  m_logFile = nullptr;
}

void UtilManager::resumeLogging(const char* message) {
  bool alreadyOpen;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // Tested and opened under one lock, so two threads resuming together cannot both open the file
    // and lose a handle.
    alreadyOpen = m_logFile != nullptr;
    Tarnwick::File::StreamRecord* record = nullptr;
    if (!alreadyOpen && !m_logPath.empty() &&
        Tarnwick::File::Open(m_logPath.c_str(),
                             Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenReadShared |
                                 Tarnwick::File::kOpenWriteRefresh | Tarnwick::File::kOpenAppend,
                             record))
      m_logFile = record;
  }
  if (alreadyOpen) {
    logFormatReport("Resume logging requested for '%s', but already resumed.", message ? message : "");
    return;
  }
  // Reached after a failed reopening as well; WriteLine then drops the message.
  logReport(message);
}

// Category and action must not be null, since strings are built from them; logEvent sees to that.
// A null label is sent as an empty text.
void UtilManager::SendEvent(const char* category, const char* action, const char* label) {
  if (!m_outlet) return;
  AnalyticsEvent event;
  event.sinks = {"GA", "BI"};
  event.protocol = "BootstrapperError";
  const std::string labelText = label ? label : "";
  event.fields = {
      {"category", std::string(category)},   {"action", std::string(action)}, {"label", labelText},
      {"step", getStep()},                   {"error_type", std::string(category)},
      {"error_message", std::string(action)}, {"context", labelText},
      {"bootstrapper_version", Version::GetAppVersion()[3]},
  };
  m_outlet->Send(event);
}

void UtilManager::logEvent(GAEventCategory category, const char* action, const char* label) {
  if (!action) return;
  // The mask keeps a value outside the enum inside the table: 6 & 3 is 2, the invisible category.
  SendEvent(s_eventCategory[category & 3], action, label);
}

void UtilManager::logEvent(GAEventCategory category, int code, const char* label) {
  // These are the rows of the error table that stand for an error; row 0 means none.
  if (code < 1 || code > 23) return;
  char action[16];
  Tarnwick::String::Format(action, sizeof action, "%d", code);
  logEvent(category, action, label);
}

void UtilManager::logAnalytics(const char* page) {
  if (!m_outlet) return;
  // The protocol stays empty, which marks the event as a page view.
  AnalyticsEvent event;
  event.sinks = {"GA"};
  event.fields = {{"pageview", std::string(page ? page : "")}};
  m_outlet->Send(event);
}

void UtilManager::logInstallReport(const char* step, const char* page, bool withAgentVersions) {
  if (!m_outlet) return;
  // The value -1 stands both for versions not asked for and for a switcher path that does not
  // exist.
  int32_t retail = -1, beta = -1;
  if (withAgentVersions && m_locator) {
    const std::string switcher = m_locator->GetAgentSwitcherPath();
    retail = GetVersionFromSwitcher(switcher.c_str(), Switcher::kRetail);
    beta = GetVersionFromSwitcher(switcher.c_str(), Switcher::kBeta);
  }
  AnalyticsEvent event;
  event.sinks = {"GA", "BI"};
  event.protocol = "BootstrapperInstallReport";
  event.fields = {
      {"pageview", std::string(page ? page : "")},
      {"step", std::string(step ? step : "")},
      {"retail_agent_version", retail},
      {"beta_agent_version", beta},
      {"is_bootstapper_setup", m_setupMode},
  };
  m_outlet->Send(event);
}

void UtilManager::handleError(int /*code*/, const char* text, int logFlag) {
  // Goes through logReport, so a text beginning with "--" becomes an event instead of a line.
  if (logFlag && text) logReport(text);
}

int32_t UtilManager::GetVersionFromSwitcher(const char* path, int32_t searchFlags) {
  if (!path || Tarnwick::File::Exists(path) == Tarnwick::File::kMissing) return -1;
  Switcher switcher(searchFlags);
  switcher.FindBestOption(path);
  const int32_t version = switcher.GetVersion();
  // A negative version is raised to 0 so that -1 keeps its one meaning, a missing path.
  return version < 0 ? 0 : version;
}

void UtilManager::makeCrashAfter(int32_t seconds) {
  m_crashDelay = seconds;
  // The thread gets its own copy: it may outlive this object.
  auto* delay = new int32_t(seconds);
  // The new thread frees the delay; if it was not started, nobody else would, so it is freed here.
  if (!Tarnwick::Thread::Create(&MakingCrashThreadProc, delay, "Making Crash Thread")) delete delay;
}

void UtilManager::setStep(const std::string& step) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_step = step;
}

std::string UtilManager::getStep() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // Returns a copy made under the lock, so the caller's text is unaffected by a later setStep.
  return m_step;
}

std::string UtilManager::logPath() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_logPath;
}

bool UtilManager::isLogging() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_logFile != nullptr;
}

}  // namespace Bootstrapper
