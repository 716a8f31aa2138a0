// A temporary folder for one benchmark run (mkdtemp under /tmp), removed
// with everything in it when the object goes; empty paths when it could not
// be made, so the benchmarks that need it skip with an error.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace BenchSupport {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = "/tmp/tarnwick-bench-XXXXXX";
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder's path; empty when it could not be made.
  const std::string& path() const { return m_path; }
  // The path of `name` in the folder.
  std::string operator/(const char* name) const { return m_path.empty() ? std::string() : m_path + "/" + name; }

 private:
  std::string m_path;
};

// The run's scratch folder, made on first use and removed at exit.
inline ScratchFolder& Scratch() {
  static ScratchFolder folder;
  return folder;
}

}  // namespace BenchSupport
