// SetupCli::HeadlessWindow — the window controller with a window that is
// never drawn: it prints what the window would show and answers its screens
// as a user would.
//
// Every state the window enters is printed ("window: landing"), the error
// shown with its code ("window: error 12 TWK...: <title>"), and the landing
// screen with the folder and space it offers. The answers: the splash of
// the game is continued at once; on the landing screen the folder chooser
// (when a folder is given) picks that folder, the shortcut box is set as
// asked, and install is pressed once its button is enabled (unless the
// answers say to wait, which leaves the run at the landing screen until it
// is asked to quit).
//
// Threads: `Turn` and everything it calls on the main thread, as the
// window's timer would; the printer must be safe from any thread.
#pragma once

#include "BootstrapperLib/Window/GuiController.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace SetupCli {

class HeadlessWindow : public GuiController {
 public:
  struct Answers {
    std::string folder;    // the folder chooser's answer; "" leaves the offered folder
    bool shortcut = true;  // the shortcut box
    bool install = true;   // press install (false: stay at the landing screen)
  };
  using Printer = std::function<void(const std::string&)>;

  HeadlessWindow(Bootstrapper::LaunchManager* launch, Printer printer, Answers answers);
  ~HeadlessWindow() override;

  // One turn of the main loop: the controller's tick, then the user.
  void Turn();
  bool done() const { return m_done; }

  void display() override;
  bool show_select_folder_ui(std::string& location, const std::string& folderName) override;
  void update_progress() override {}
  void update_error() override;
  void update_screen() override {}
  void shutdown() override { m_done = true; }
  void exit() override { quit(); }
  void move(float, float) override {}
  void minimize() override {}
  std::unique_ptr<ui::Screen> load_screen(const std::string& name) override;

 private:
  void AnswerLanding();

  Printer m_print;
  Answers m_answers;
  bool m_done = false;
  int m_shownError = -1;
  UiState m_lastState = kStateStartup;
  bool m_landingAnswered = false;
  bool m_folderChosen = false;
  std::string m_chosenLocation;
  uint32_t m_chosenAt = 0;
  std::string m_lastLanding;
};

}  // namespace SetupCli
