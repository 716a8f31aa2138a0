// Fixtures of the process and platform tests: test bundles holding a copy
// of the helper program, scoped environment variables, and a count of this
// process's unreaped children.
#pragma once

#include "Support/Files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ProcessFixtures {

#ifdef TARNWICK_PROCESS_HELPER
// The helper program (tests/System/ProcessHelper.cpp).
inline const char* HelperPath() { return TARNWICK_PROCESS_HELPER; }
#endif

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

// Children of this process that have ended but not been reaped.
inline int CountZombieChildren() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = TestSupport::ReadFile(entry.path().string() + "/stat");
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
