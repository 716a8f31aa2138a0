// Road programs — the processes the road starts by itself: the installer,
// an X server of its own, and the X tools that drive a window on it. Each
// is started without a shell, with the arguments as given, and is sent
// SIGTERM by the system should the road die before it (so even a road that
// is killed leaves none of them running).
#pragma once

#include <string>
#include <vector>

namespace Road {

// A started program, ended (SIGTERM, then SIGKILL after a grace) and reaped
// when the object ends.
class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the executable with the arguments, in this process's
  // environment with the "NAME=value" entries of `environment` added; with
  // `output` its standard output goes to a pipe whose read end is
  // `Output()`, with `logFile` its standard output and error are appended
  // to that file. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, bool output = false, const std::string& logFile = std::string(),
             const std::vector<std::string>& environment = {});
  // Waits up to the time for the end; true once it has ended.
  bool WaitForExit(int timeoutMs);
  // SIGTERM, a wait of up to `graceMs`, then SIGKILL; reaps it.
  void End(int graceMs = 10'000);

  bool Running() const { return pid_ > 0 && !ended_; }
  int Pid() const { return pid_; }
  // The descriptor that becomes readable when the program ends.
  int ExitDescriptor() const { return pidfd_; }
  int Output() const { return output_; }
  // After the end: the exit status, or 128 + the signal that ended it.
  int Status() const { return status_; }
  bool Signalled() const { return signalled_; }

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
  bool ended_ = false;
  bool signalled_ = false;
  int status_ = -1;
};

// Runs an X tool (looked up on PATH) to its end, within 30 seconds; its exit
// status (-1 when it could not run or did not end), and its output when
// asked.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// An X server of the road's own: Xvfb on the display it picks itself
// (-displayfd), so no number is guessed and no wait is a sleep.
class XServer {
 public:
  // False when Xvfb is missing or did not report a display within the time.
  bool Start(int timeoutMs = 30'000);
  // ":N" once started.
  const std::string& Display() const { return display_; }

 private:
  Program server_;
  std::string display_;
};

// The window of the setup application on the display (DISPLAY), found by
// its title, and the user's actions on it.
class Window {
 public:
  // Waits up to the time for a shown window of that title; false when none
  // came.
  bool Find(const std::string& title, int timeoutMs);
  // Whether the window found last is still there (its program may have
  // ended, handing the road to another copy with a window of its own).
  bool Exists();
  // A click at a point of the window, in its coordinates with y up from
  // its bottom-left corner (the drawing's own).
  bool Click(int x, int y);
  // A key pressed with the pointer over the window.
  bool Key(const std::string& key);
  // The window as the X server shows it, written as PNG.
  bool Screenshot(const std::string& path);

 private:
  std::string id_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

}  // namespace Road
