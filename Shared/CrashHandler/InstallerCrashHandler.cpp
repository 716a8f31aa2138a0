// The installer's crash handler set-up and identity.
#include "CrashHandler/InstallerCrashHandler.h"

#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "bundle/Bundle.h"
#include "propertylist/PropertyList.h"

#include <cstdio>

namespace Bootstrapper {

namespace {

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Scans "%d.%d.%d.%d" into the parts, keeping those it does not reach;
// the count scanned.
int ScanVersion(const char* text, int (&parts)[4]) {
  return text ? std::sscanf(text, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) : 0;
}

}  // namespace

std::vector<std::string> ErrorReporterCandidates(const std::string& agentFolder) {
  std::vector<std::string> candidates;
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
  const std::string folder = WithoutTrailingSeparator(directory);
  const size_t slash = folder.rfind('/');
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
    if (handler.SetErrorReporter(candidate)) return handler.Initialize(InspectorUserDataEntry);
  }
  return false;
}

bool InitializeCrashHandler(const std::string& agentFolder) { return UpdateErrorReporterPath(agentFolder, false); }

std::string ProgramVersion() {
  // The version library reads the same two keys with the same rules.
  int parts[4] = {-1, -1, -1, -1};
  char path[Tarnwick::Process::kPathSize] = "";
  Platform::PropertyList::Value info;
  if (Tarnwick::Process::GetProcessPath(path, sizeof path) && Platform::Bundle::ReadInfoDictionary(path, info)) {
    int scanned[4] = {0, 0, 0, 0};
    if (ScanVersion(info.FindString("TarnwickFileVersion"), scanned) == 4 ||
        ScanVersion(info.FindString("CFBundleVersion"), scanned) >= 1) {
      for (int i = 0; i < 4; ++i) parts[i] = scanned[i];
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
  return text;
}

void InspectorUserDataEntry(Inspector::InspectorBug* bug, Inspector::InspectorLog*) {
  if (!bug) return;
  char path[Tarnwick::Process::kPathSize] = "";
  Tarnwick::Process::GetProcessPath(path, sizeof path);
  std::string name = Tarnwick::String::FindFilename(path);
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
