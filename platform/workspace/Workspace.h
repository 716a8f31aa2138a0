// Platform::Workspace — opening a URL with the desktop's default handler,
// in place of the target's shared workspace.
//
// `CurrentURLOpener` is what the core library's `LaunchURL` calls: by
// default a `ProgramURLOpener` running "xdg-open"; tests install a
// `RecordingURLOpener` instead. An opener runs its program directly with the
// URL as its one argument, never through a shell, so nothing in the URL is
// ever interpreted as a command.
#pragma once

#include "Tarnwick/StdMutex.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Workspace {

class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // Asks the handler to open the URL; true when it accepted it.
  virtual bool Open(const char* url) = 0;
};

// Runs `program URL` (the program looked up on PATH). The answer is the
// program's exit status (0: accepted) when it ends within `waitMs`; a
// program still running then is taken to be opening the URL and is reaped
// when it ends. False when the program cannot be started or the URL is null.
class ProgramURLOpener : public URLOpener {
 public:
  explicit ProgramURLOpener(std::string program = "xdg-open", uint32_t waitMs = 2000)
      : program_(std::move(program)), waitMs_(waitMs) {}
  bool Open(const char* url) override;

 private:
  std::string program_;
  uint32_t waitMs_;
};

// Records every URL and gives a set answer. Thread-safe.
class RecordingURLOpener : public URLOpener {
 public:
  explicit RecordingURLOpener(bool answer = true) : answer_(answer) {}
  bool Open(const char* url) override;
  std::vector<std::string> Opened() const;

 private:
  const bool answer_;
  mutable Tarnwick::Lock::StdMutex mutex_;
  std::vector<std::string> opened_ TW_GUARDED_BY(mutex_);
};

// The opener in force: the installed one, else the process's xdg-open one.
URLOpener& CurrentURLOpener();
// Installs an opener (null: the xdg-open one again); it must outlive its use.
void SetURLOpener(URLOpener* opener);

}  // namespace Platform::Workspace
