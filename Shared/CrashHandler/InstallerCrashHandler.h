// Bootstrapper — the installer's use of the crash handler: where it looks
// for the error reporter, and the identity its crash reports carry.
//
// The installer calls `InitializeCrashHandler` at start-up and
// `UpdateErrorReporterPath` again once the update agent is in place, so
// that a reporter delivered with the agent is found; each accepted search
// installs the capture again. The locator's agent folder is passed as its
// path.
#pragma once

#include "CrashHandler/CrashHandler.h"

#include <cstdint>
#include <string>

namespace Bootstrapper {

inline constexpr const char* k_errorReporterName = "Tarnwick Error.app";
inline constexpr const char* k_Productname = "Bootstrapper";
inline constexpr int32_t k_inspectorCrashPriority = -1;
inline constexpr int32_t k_inspectorPlatform = 2;
inline constexpr int32_t k_inspectorProjectId = 127;

// The places a reporter is looked for, in order: inside the program's own
// bundle (Contents/MacOS), beside the program, in the folder above it and
// in the agent folder.
std::vector<std::string> ErrorReporterCandidates(const std::string& agentFolder);
// Tries the candidates with `CrashHandler::SetErrorReporter`; when one is
// accepted the crash handler is installed with the installer's identity.
// True when one was accepted. The flag is not used.
bool UpdateErrorReporterPath(const std::string& agentFolder, bool flag);
bool InitializeCrashHandler(const std::string& agentFolder);
// Fills in the installer's identity: project 127, the program's name, its
// version, module "Bootstrapper", no priority, all Macs.
void InspectorUserDataEntry(Inspector::InspectorBug* bug, Inspector::InspectorLog* log);
// The product number of the installer's crash reports: 19150011.
uint32_t GetProductId();

// The program's four-part version ("7.0.1.5000", the version library's
// reading of its bundle); "-1.-1.-1.-1" when it has none.
std::string ProgramVersion();

}  // namespace Bootstrapper
