// Fixtures shared by the file-layer suites (and the archive engine's, which
// build on them): records closed at the end of a scope, the newest
// error-stack record, a stack's depth, a fresh stack per test and a way to
// run a check as an unprivileged user.
#pragma once

#include "Support/Files.h"
#include "Support/Forked.h"
#include "System/File/FileStack.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>

namespace FileTest {

// The shared file helpers, under the names the file and archive suites use.
using TestSupport::FileSize;
using TestSupport::PathExists;
using TestSupport::Permissions;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::WriteFile;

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
// standard error and by a non-zero result; 100 and up (and -1) mean the
// check could not be run.
inline int RunUnprivileged(const std::string& owned, const std::function<int()>& check) {
  if (geteuid() == 0 && chown(owned.c_str(), 65534, 65534) != 0) return 100;
  return TestSupport::RunForked([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 102;
    return check();
  });
}

}  // namespace FileTest
