// Files for every suite: unique temporary folders removed with everything in
// them, whole-file reads and writes, and the facts tests ask of a path.
//
// A folder is made by mkdtemp (mode 0700, a new name each time), so suites
// that run in parallel never share one. Nothing here fails a test by
// itself: a helper that cannot do its work returns an empty or failing
// value for the test's own checks to catch.
#pragma once

#include <sys/stat.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace TestSupport {

// A new folder under `base` (the system's temporary folder when null),
// removed at the end of the scope; its path is empty when it could not be
// made.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr) {
    std::error_code ignored;
    const std::string parent = base ? std::string(base) : std::filesystem::temp_directory_path(ignored).string();
    std::string pattern = (parent.empty() ? std::string("/tmp") : parent) + "/tarnwick-test-XXXXXX";
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~TempDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // Make anything a test left read-only removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  // The path of `name` in the folder; empty when there is no folder, so
  // nothing is ever made at the root instead.
  std::string operator/(const std::string& name) const { return m_path.empty() ? std::string() : m_path + "/" + name; }

 private:
  std::string m_path;
};

// Replaces the file's contents with the bytes.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes an executable shell script (mode 0755) with the body; its path.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Whether anything (a dangling link too) has the name.
inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The permission bits (with set-id and sticky bits) of what the path names;
// 0 when it cannot be examined.
inline mode_t Permissions(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The size of the file; -1 when it cannot be examined.
inline off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace TestSupport
