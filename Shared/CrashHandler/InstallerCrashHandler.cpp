// The installer's crash handler set-up and identity.
#include "CrashHandler/InstallerCrashHandler.h"

#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Version/FileVersion.h"


namespace Bootstrapper {

namespace {

// The size test keeps the root: "/" stays "/", while "/Apps//" becomes "/Apps". Empty text is
// returned unchanged.
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::vector<std::string> ErrorReporterCandidates(const std::string& agentFolder) {
  std::vector<std::string> candidates;
  // Both buffers start as empty text because the results of the two lookups below are not checked.
  char path[Tarnwick::Process::kPathSize] = "";
  char directory[Tarnwick::Process::kPathSize] = "";
  Tarnwick::Process::GetProcessPath(path, sizeof path);
  Tarnwick::Process::GetProcessDirectory(directory, sizeof directory);
  char joined[Tarnwick::Process::kPathSize];
  Tarnwick::String::JoinPath(joined, sizeof joined, path, "Contents/MacOS");
  Tarnwick::String::JoinPath(joined, sizeof joined, joined, k_errorReporterName);
  candidates.emplace_back(joined);
  Tarnwick::String::JoinPath(joined, sizeof joined, directory, k_errorReporterName);
  candidates.emplace_back(joined);
  // Trailing separators must go before the search for the last slash. With "/Apps/Tool/" the
  // search would otherwise stop at the end and give the program's own folder instead of "/Apps".
  const std::string folder = WithoutTrailingSeparator(directory);
  const size_t slash = folder.rfind('/');
  // A slash at position 0 is itself the parent, so "/Tool" gives "/" rather than empty text. A
  // folder without any slash has an empty parent.
  const std::string parent = slash == std::string::npos ? "" : (slash == 0 ? "/" : folder.substr(0, slash));
  Tarnwick::String::JoinPath(joined, sizeof joined, parent.c_str(), k_errorReporterName);
  candidates.emplace_back(joined);
  Tarnwick::String::JoinPath(joined, sizeof joined, WithoutTrailingSeparator(agentFolder).c_str(), k_errorReporterName);
  candidates.emplace_back(joined);
  return candidates;
}

bool UpdateErrorReporterPath(const std::string& agentFolder, bool) {
  Exception::CrashHandler& handler = Exception::CrashHandler::Get();
  for (const std::string& candidate : ErrorReporterCandidates(agentFolder)) {
    // The first accepted candidate ends the search, and the result is then that of installing the
    // handler. If the installation fails, the remaining candidates are not tried.
    if (handler.SetErrorReporter(candidate)) return handler.Initialize(InspectorUserDataEntry);
  }
  return false;
}

bool InitializeCrashHandler(const std::string& agentFolder) { return UpdateErrorReporterPath(agentFolder, false); }

std::string ProgramVersion() {
  char path[Tarnwick::Process::kPathSize] = "";
  Version::Quad version;
  // Without a process path the version keeps its default value, and that is what gets formatted.
  if (Tarnwick::Process::GetProcessPath(path, sizeof path)) Version::FileVersion(path, version);
  return version.String().c_str();
}

// Passed to the crash handler as a callback by UpdateErrorReporterPath. It sets only the identity
// fields; language, log path and issue type flag keep what the caller put there.
void InspectorUserDataEntry(Inspector::InspectorBug* bug, Inspector::InspectorLog*) {
  if (!bug) return;
  char path[Tarnwick::Process::kPathSize] = "";
  Tarnwick::Process::GetProcessPath(path, sizeof path);
  std::string name = Tarnwick::String::FindFilename(path);
  // Only the last extension is cut, so "Setup 1.2.app" becomes "Setup 1.2". A name whose only dot
  // comes first, such as ".setup", stays whole instead of becoming empty.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  bug->projectId = k_inspectorProjectId;
  bug->executable = name;
  bug->buildNumber = std::string(k_Productname) + " " + ProgramVersion();
  bug->module = k_Productname;
  bug->priority = k_inspectorCrashPriority;
  bug->platform = k_inspectorPlatform;
}

uint32_t GetProductId() { return Tarnwick::Debug::BuildProductId(15, 0); }

}  // namespace Bootstrapper
