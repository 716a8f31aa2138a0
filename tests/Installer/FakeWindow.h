// A window for the window controller that records what it was asked to do
// and builds its screens in code: the controller's logic seen without a
// display. The screens hold the controls (ids and actions) the
// controller's operations look for.
#pragma once

#include "BootstrapperLib/Window/GuiController.h"
#include "HeadlessScreens.h"
#include "Tarnwick/Lock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace InstallerFixture {

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<uint32_t> now{1'000'000};
  std::function<uint32_t()> Reader() {
    return [this] { return now.load(); };
  }
};

class FakeWindow : public GuiController {
 public:
  explicit FakeWindow(Bootstrapper::LaunchManager* launch, std::function<uint32_t()> clock = Tarnwick::Time::Milliseconds)
      : GuiController(launch, std::move(clock)) {}
  ~FakeWindow() override { StopBootstrapper(); }

  // What the controller asked for, in order ("display splash", "error 16",
  // "shutdown", ...); progress and screen refreshes are only counted.
  std::vector<std::string> Calls() const {
    Tarnwick::Lock::ScopedMutex lock(m_callsLock.mutex);
    return m_calls;
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : Calls()) n += c == call;
    return n;
  }
  int progressUpdates() const { return m_progressUpdates; }

  // The answer of the folder chooser: the folder, or "" for a cancel.
  void ChooseFolder(const std::string& folder) { m_chosen = folder; }

  void display() override { Record("display " + (current_screen() ? current_screen()->name() : std::string("none"))); }
  bool show_select_folder_ui(std::string& location, const std::string& folderName) override {
    Record("choose folder from " + location);
    if (m_chosen.empty()) return false;
    location = m_chosen + "/" + folderName;
    return true;
  }
  void update_progress() override { ++m_progressUpdates; }
  void update_error() override {
    if (get_error_code() == m_shownError) return;
    m_shownError = get_error_code();
    Record("error " + std::to_string(m_shownError) + " " + get_error_text());
  }
  void update_screen() override {}
  void shutdown() override { Record("shutdown"); }
  void exit() override { Record("exit"); }
  void move(float x, float y) override { Record("move " + std::to_string(int(x)) + " " + std::to_string(int(y))); }
  void minimize() override { Record("minimize"); }
  std::unique_ptr<ui::Screen> load_screen(const std::string& name) override {
    Record("load " + name);
    return BuildScreen(name);
  }

  // The test screens (setup-cli's headless ones).
  static std::unique_ptr<ui::Screen> BuildScreen(const std::string& name) { return SetupCli::BuildScreen(name); }

 private:
  void Record(const std::string& call) {
    Tarnwick::Lock::ScopedMutex lock(m_callsLock.mutex);
    m_calls.push_back(call);
  }

  mutable Tarnwick::Lock::RMutex m_callsLock;
  std::vector<std::string> m_calls TW_GUARDED_BY(m_callsLock.mutex);
  std::atomic<int> m_progressUpdates{0};
  int m_shownError = 0;
  std::string m_chosen;
};

}  // namespace InstallerFixture
