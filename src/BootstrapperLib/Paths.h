// Path helpers of the installer over the core library's path functions,
// working on whole strings so that no path is ever cut to a buffer.
#pragma once

#include <string>

namespace Bootstrapper {

// The two joined with one '/' (Tarnwick::String::JoinPath).
std::string JoinPaths(const std::string& folder, const std::string& name);
// The folder part (with its trailing separator) and the last component.
void SplitPaths(const std::string& path, std::string& folder, std::string& name);
// The path with every '\\' turned into '/'.
std::string UniversalPath(const std::string& path);
// The path cut before the first occurrence, anywhere in it, of the last
// component's extension (with its point); the whole path when the last
// component has none.
std::string CutAtOwnExtension(const std::string& path);

}  // namespace Bootstrapper
