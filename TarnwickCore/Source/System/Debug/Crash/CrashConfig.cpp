// Crash handling set-up: product numbers, the configuration and where the
// error reporter may be found and started from.
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "bundle/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TARNWICK_ERROR_REPORTER_DIR
#define TARNWICK_ERROR_REPORTER_DIR ""
#endif

namespace Tarnwick::Debug {

namespace {

// The one configuration of the process. DefaultCrashHandling fills it in place,
// InitializeCrashHandler copies into it, and WriteDefaultHeader and LogToServer read it when an
// error is shown.
CrashHandlerConfig s_LoggingConfig;

// Whether `path` is `folder` or lies below it.
bool Within(const std::string& path, const std::string& folder) {
  // An empty folder is refused first, because comparing zero characters would match every path.
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // The character after the prefix must be a slash: "/opt/app" takes "/opt/app/bin" but not
  // "/opt/application". The root needs its own case, as its slash is already part of the prefix.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// Gives an empty string for a null, empty or unresolvable path. Symbolic links are resolved, so
// Within compares real places and not spellings.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return path && *path && ::realpath(path, resolved) ? std::string(resolved) : std::string();
}

}  // namespace

// Null until InitializeCrashHandler points it at WriteDefaultHeader.
void (*WriteAppLogHeader)(char* text, size_t size) = nullptr;

uint32_t BuildProductId(CoreProductId product, CoreProductVariant variant) {
  // Product 12 with variant 3 gives (1200 + 3) * 10 + 1900000 = 1912030, then 1912031, and at last
  // 19120311. Only the last two digits of the product and the last digit of the variant count.
  int32_t n = ((product % 100) * 100 + (variant % 10)) * 10 + 1900000;
  n |= 1;
  n = (n * 10) | 1;
  return static_cast<uint32_t>(n);
}

const CrashHandlerConfig& ActiveCrashHandlerConfig() { return s_LoggingConfig; }

bool TrustedReporterLocation(const char* path) {
  const std::string real = RealPath(path);
  if (real.empty()) return false;
  const std::string bundle = RealPath(Platform::Bundle::MainBundlePath().c_str());
  const std::string named = RealPath(TARNWICK_ERROR_REPORTER_DIR);
  // When the bundle or the named folder cannot be resolved its string is empty, and Within then
  // refuses it, so a failed lookup never widens what is accepted.
  if (!Within(real, bundle) && !Within(real, named)) return false;
  // Nothing on the way may be changed by another user: every step is ours
  // or root's, and a step others may write into is sticky, so that what
  // lies in it stays its owner's.
  std::string step = real;
  for (;;) {
    struct stat status;
    if (::lstat(step.c_str(), &status) != 0) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    // 022 is the write permission of group and others. A folder with mode 01777 passes, one with
    // 0775 does not, and a sticky bit on a plain file does not help.
    if ((status.st_mode & 022) && !(S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX))) return false;
    if (step == "/") return true;
    const size_t slash = step.rfind('/');
    // "/opt/app" becomes "/opt" and then "/". Without the case for slash 0 the last cut would
    // leave an empty string, and the loop would fail in lstat instead of ending at the root.
    step = slash == 0 ? "/" : step.substr(0, slash);
  }
}

bool DefaultCrashHandling(const char* projectName, int32_t project, int32_t build) {
  // The last digit of the project is made 1, the digit BuildProductId ends with: 19120315 becomes
  // 19120311.
  return DefaultCrashHandling(projectName, "Release", project - project % 10 + 1, build);
}

bool DefaultCrashHandling(const char* projectName, const char* configuration, int32_t project, int32_t build) {
  GetDefaultCrashHandlerConfig(s_LoggingConfig, projectName, project, build);
  // This must follow GetDefaultCrashHandlerConfig, which clears the whole structure, the
  // configuration name included.
  String::Copy(s_LoggingConfig.configuration, configuration ? configuration : "", sizeof s_LoggingConfig.configuration);
  return InitializeCrashHandler(s_LoggingConfig);
}

void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int32_t project, int32_t build) {
  std::memset(&config, 0, sizeof config);
  String::Copy(config.projectName, projectName ? projectName : "", sizeof config.projectName);
  config.project = project;
  config.build = build;
  char folder[1024] = "";
  Kernel::GetAppName(nullptr, 0, nullptr, 0, folder, sizeof folder);
  char host[1024];
  String::JoinPath(host, sizeof host, folder, kReporterHostBundle);
  char reporter[1024];
  String::JoinPath(reporter, sizeof reporter, host, "Contents/Resources");
  String::JoinPath(reporter, sizeof reporter, reporter, kReporterBundle);
  const std::string executable = Platform::Bundle::ExecutablePath(reporter);
  // The size test leaves room for the closing zero, so a path is never stored cut short. If any
  // test fails the path stays empty from the memset, and LogToServer then starts nothing.
  if (!executable.empty() && executable.size() < sizeof config.errorReporterPath &&
      File::Exists(executable.c_str()) != File::kMissing && TrustedReporterLocation(executable.c_str()))
    String::Copy(config.errorReporterPath, executable.c_str(), sizeof config.errorReporterPath);
  String::Copy(config.applicationFolder, folder, sizeof config.applicationFolder);
}

bool InitializeCrashHandler(const CrashHandlerConfig& config) {
  // DefaultCrashHandling passes s_LoggingConfig itself, so source and destination may be the same
  // object; memmove allows that, memcpy does not.
  std::memmove(&s_LoggingConfig, &config, sizeof config);
  InitializeExceptionHandler();
  WriteAppLogHeader = WriteDefaultHeader;
  // DisplayError runs loggers in the order they were added, so LogToServer comes after the other
  // two.
  AddLogger(Internal::LogToFile, AlwaysTrue);
  AddLogger(Internal::LogToCrashdump, AlwaysTrue);
  return AddLogger(Internal::LogToServer, AlwaysTrue);
}

// Changes only the path. The loggers stay as they are and see the new value at the next error,
// since LogToServer reads the configuration when it runs.
void UpdateErrorReporterPath(const CrashHandlerConfig& config) {
  String::Copy(s_LoggingConfig.errorReporterPath, config.errorReporterPath, sizeof s_LoggingConfig.errorReporterPath);
}

void SetErrorReporter(CrashHandlerConfig& config, const char* const* names, int count, const char* folder) {
  // Cleared first, so that the path is empty when no name fits.
  config.errorReporterPath[0] = '\0';
  // The order of the names is the order of preference: the first one that exists and passes the
  // location check wins.
  for (int i = 0; i < count && names; ++i) {
    char bundle[1024];
    String::JoinPath(bundle, sizeof bundle, folder, names[i]);
    const std::string executable = Platform::Bundle::ExecutablePath(bundle);
    if (executable.empty() || File::Exists(executable.c_str()) == File::kMissing ||
        !TrustedReporterLocation(executable.c_str()))
      continue;
    String::Copy(config.errorReporterPath, executable.c_str(), sizeof config.errorReporterPath);
    return;
  }
}

void WriteDefaultHeader(char* text, size_t size) {
  if (!text || size == 0) return;
  // Each Append adds to what is there, so the text has to start out empty.
  text[0] = '\0';
  const CrashHandlerConfig& config = s_LoggingConfig;
  char line[128];
  String::Format(line, sizeof line, "Project: %d\n", config.project);
  String::Append(text, line, size);
  String::Format(line, sizeof line, "Build: %d\n", config.build);
  String::Append(text, line, size);
  String::Format(line, sizeof line, "Project Name: %s\n", config.projectName);
  String::Append(text, line, size);
  // An empty line closes the header and parts it from what follows.
  String::Format(line, sizeof line, "%s\n", "");
  String::Append(text, line, size);
}

}  // namespace Tarnwick::Debug
