// Fixtures shared by the file-layer suites: unique temporary folders, small
// file helpers, the newest error-stack record and a way to run a check as an
// unprivileged user.
#pragma once

#include "System/File/FileStack.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace FileTest {

// A new folder made by mkdtemp under `base`, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* base = "/tmp") {
    std::string pattern = std::string(base) + "/tarnwick-file-XXXXXX";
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
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// An open record closed at the end of the scope.
struct Opened {
  Opened() = default;
  ~Opened() {
    if (record) Tarnwick::File::Close(record);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  Tarnwick::File::StreamRecord* record = nullptr;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t Permissions(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The message of the newest error-stack record of the calling thread.
inline std::string NewestErrorText() {
  const Tarnwick::Debug::ErrorStackRecord* head = Tarnwick::File::GetLastErrorStack();
  return head && head->text ? head->text : "";
}

inline int NewestErrorCategory() {
  const Tarnwick::Debug::ErrorStackRecord* head = Tarnwick::File::GetLastErrorStack();
  return head ? head->category : -1;
}

// The number of layers of a stack.
inline int Depth(const Tarnwick::File::FileSystemPtr& stack) {
  int n = 0;
  for (auto* layer = stack.get(); layer; layer = layer->lower.get()) ++n;
  return n;
}

// Every test starts from a process that has not used the stack yet.
class FreshStack : public ::testing::Test {
 protected:
  void SetUp() override { System_File::Stacked::Reset(); }
  void TearDown() override { System_File::Stacked::Reset(); }
};

// Runs `check` in a child process under the unprivileged user 65534 (so
// permissions count even when the tests run as root) and returns its exit
// code; `owned` is handed to that user first. Checks report failures on
// standard error and by a non-zero result.
inline int RunUnprivileged(const std::string& owned, const std::function<int()>& check) {
  if (geteuid() == 0 && chown(owned.c_str(), 65534, 65534) != 0) return 100;
  const pid_t child = fork();
  if (child < 0) return 101;
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(102);
    _exit(check());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 103;
  return WEXITSTATUS(status);
}

}  // namespace FileTest
