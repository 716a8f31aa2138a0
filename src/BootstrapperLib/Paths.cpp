/*
 * Joins, splits, normalises and trims paths by lending the core library's buffer functions storage
 * sized from the input, then handing the results back as whole strings with no shared state.
 */
#include "BootstrapperLib/Paths.h"

#include "Tarnwick/String.h"

#include <vector>

namespace Bootstrapper {

std::string JoinPaths(const std::string& folder, const std::string& name) {
  // Room for both parts, one separator and the closing NUL.
  std::vector<char> buffer(folder.size() + name.size() + 2);
  Tarnwick::String::JoinPath(buffer.data(), buffer.size(), folder.c_str(), name.c_str());
  return buffer.data();
}

void SplitPaths(const std::string& path, std::string& folder, std::string& name) {
  std::vector<char> folderBuffer(path.size() + 1), nameBuffer(path.size() + 1);
  Tarnwick::String::SplitPath(path.c_str(), folderBuffer.data(), folderBuffer.size(), nameBuffer.data(),
                              nameBuffer.size());
  folder = folderBuffer.data();
  name = nameBuffer.data();
}

std::string UniversalPath(const std::string& path) {
  std::string universal = path;
  for (char& c : universal)
    if (c == '\\') c = '/';
  return universal;
}

std::string CutAtOwnExtension(const std::string& path) {
  const std::string extension = Tarnwick::String::FindExtensionWithLeadingDot(path.c_str());
  // Without an extension the "first occurrence" of an empty text would be
  // the very start, leaving nothing of the path.
  if (extension.empty()) return path;
  // The first match wins, even inside a folder name: "/a.app/b.app" has the extension ".app",
  // found at index 2, and gives "/a".
  return path.substr(0, path.find(extension));
}

}  // namespace Bootstrapper
