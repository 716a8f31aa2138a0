// Fixtures of the process tests: private temporary folders, test bundles
// holding a copy of the helper program, and waiting with a limit.
#pragma once

#include "System/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ProcessFixtures {

#ifdef TARNWICK_PROCESS_HELPER
// The helper program (tests/System/ProcessHelper.cpp).
inline const char* HelperPath() { return TARNWICK_PROCESS_HELPER; }
#endif

// A fresh folder (mkdtemp) removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-process-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes <folder>/<name>.app with a copy of the program as
// Contents/MacOS/<executable> (none for an empty name) and, when
// `infoExecutable` is not null, an Info.plist naming it.
inline std::string MakeBundle(const std::string& folder, const std::string& name, const std::string& executable,
                              const char* infoExecutable, const std::string& program) {
  const std::string bundle = folder + "/" + name + ".app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  if (!executable.empty())
    std::filesystem::copy_file(program, bundle + "/Contents/MacOS/" + executable,
                               std::filesystem::copy_options::overwrite_existing);
  if (infoExecutable) {
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>CFBundleExecutable</key>\n\t<string>" << infoExecutable << "</string>\n"
        << "\t<key>CFBundleIdentifier</key>\n\t<string>net.vantor.test</string>\n</dict>\n</plist>\n";
  }
  return bundle;
}

// Sets an environment variable (null: unsets it) for the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

using ThreadTestSupport::Eventually;

inline mode_t ModeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Children of this process that have ended but not been reaped.
inline int CountZombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (state == "Z" && parent == self) ++zombies;
  }
  return zombies;
}

}  // namespace ProcessFixtures
