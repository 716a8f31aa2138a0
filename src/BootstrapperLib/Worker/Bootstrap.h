// Bootstrapper::Bootstrap — the installer's worker: one thread, "Setup
// Worker Thread", that carries the machine from nothing to a running
// desktop client.
//
// The window controller creates the worker on the main thread and starts
// its thread. The thread's body checks the process path, prepares the
// service and log folders, opens the log and runs the stage machine
// (Worker/StageMachine.h) until its end stage or a quit request; the error
// that ends a run is handed to the window (`GuiController::addError`) and
// to the log. At its end the thread marks the window's worker-finished flag
// and drops its reference on the launch manager.
//
// What each stage does is the stage handlers' (an object the factory given
// to the constructor makes); the machine owns it for the worker's life.
//
// Threads: the main thread touches the worker only through `isRunning`,
// the three install answers and the destructor, which waits for the
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class GuiController;

namespace Tarnwick::Thread {
struct ThreadRecord;
}

namespace Bootstrapper {

class LaunchManager;
class StageHandlers;

class Bootstrap {
 public:
  class Impl;
  // Makes the stage handlers of a machine (called once, by its constructor).
  using HandlersFactory = std::function<std::unique_ptr<StageHandlers>(Impl& machine)>;

  // The controller has taken a reference on the launch manager for the
  // worker; the worker drops it when its thread ends (or here, when it
  // never ran).
  Bootstrap(GuiController* controller, LaunchManager* launchManager, const HandlersFactory& handlers);
  // Waits for the thread.
  ~Bootstrap();
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  // Starts "Setup Worker Thread"; false when it could not be started.
  bool runInThread();
  bool isRunning() const;

  // The window's install answers, forwarded to the stage handlers (main
  // thread).
  void startInstall();
  void setInstallationPath(const std::string& path);
  void setCreateShortcut(bool create);

  // The thread's work, in order (public for tools that run it on their own
  // thread).
  void run();
  void setup();
  // Running from inside a game's install ("<game>/Apps/Vantor"): switches
  // the service folder there. True when it did.
  bool OverridePathsForIGR();
  bool MakeVantorNetDirectoryIfMissing();
  bool MakeLogDirectoryIfMissing();

  Impl& impl() { return *m_impl; }

 private:
  static uint32_t BootstrapProc(void* argument);

  LaunchManager* m_launchManager;
  std::unique_ptr<Impl> m_impl;
  GuiController* m_controller;
  Tarnwick::Thread::ThreadRecord* m_thread = nullptr;
};

// Creates the folder with its parents (0755). On failure, when asked to:
// throws error 16 for a full disk, else error 10 carrying the path.
void MakeDirectory(const std::string& path, bool throwOnFailure);
// Whether the process path is shorter than 1024 characters.
bool IsLaunchedFromValidPath();
// The native form of a path.
std::string ToNativePath(const char* path);

}  // namespace Bootstrapper
