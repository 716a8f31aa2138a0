// Where the agent lies, the port file beside it, and whether a folder may be
// trusted to start a program from.
#pragma once

#include <string>

namespace Agent::detail {

// The agent application ("Agent.app", a folder) for the base path: the
// ".DEBUG" override, beside the base path, or in the shared data folder;
// empty when none is there.
std::string LocateAgent(const std::string& basePath);

// The port in the file named like the agent with the extension ".dat":
// its decimal number (leading blanks, a sign, digits; 0 without digits), or
// 1119 when the agent is not located or the file is missing or empty.
int ReadAgentPort(const std::string& agentPath);

// The whole text of a small regular file that is the user's own and that
// nobody else may write; false for any other file.
bool ReadOwnTextFile(const std::string& path, std::string& text);

// Whether a program may be started from this application folder: the
// folder and the one holding it (links resolved) belong to the user or to
// root and nobody else may write them.
bool IsTrustedFolder(const std::string& path);

}  // namespace Agent::detail
