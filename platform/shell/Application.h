// Platform::Shell — the application shell over GTK, in place of the
// target's application kit: the process's one loop, its timers, the
// hand-over of work to the main thread, and termination.
//
// The toolkit runs on the X11 backend (as if GDK_BACKEND=x11), whatever
// the session offers, so the window behaves the same on every desktop and
// under Xvfb. Everything here but `Post` belongs to the main thread, the
// one that called `Initialize`.
//
// Termination follows the target: `Terminate` asks the delegate whether the
// application may end now; when it may, the loop ends, and the delegate
// hears that the application ends as `Run` returns.
//
// Timers fire in every state of the loop: while a modal panel (the folder
// chooser) runs its own loop, while a menu is open and while the window is
// dragged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Platform::Shell {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Whether the application may end now; false keeps it running.
  virtual bool ShouldTerminate() { return true; }
  // The application ends: the last word before `Run` returns.
  virtual void WillTerminate() {}
};

namespace Application {

// Opens the display; false when there is none (no X server). Call once,
// before anything else of the shell.
bool Initialize(int& argc, char**& argv);
// Whether `Initialize` succeeded.
bool Initialized();
// Runs the loop until the application terminates.
void Run();
// Asks to end the application (see the top of the file).
void Terminate();
// The delegate asked by `Terminate` (null: none, which always agrees). It
// must outlive its use.
void SetDelegate(ApplicationDelegate* delegate);
// Runs `work` on the main thread soon, from any thread; nothing waits for it.
void Post(std::function<void()> work);
// Lets the loop handle what is pending without waiting (tests and tools).
void RunPending();
// The application's standard About panel: its name and version.
void ShowAboutPanel(const std::string& name, const std::string& version);

}  // namespace Application

// A repeating timer on the main thread; it stops when destroyed.
class RepeatingTimer {
 public:
  RepeatingTimer(uint32_t intervalMs, std::function<void()> fire);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

 private:
  static int Fire(void* self);

  std::function<void()> m_fire;
  unsigned m_source;
};

}  // namespace Platform::Shell
