// MacApp — the window controller's platform side: GuiController's display
// operations carried out on the installer's window and its view.
//
// It shows the window when a screen is shown, runs the folder chooser,
// refreshes the bootstrap progress with its animated status line and the
// error screen's texts and help link, moves and minimises the window, ends
// the application, and builds screens from the bundle's descriptions.
//
// Lifetime: reference-counted through GuiController; the application
// delegate holds the first reference. Destruction waits for the worker.
// Threads: main thread, except `exit`, which any thread may call.
#pragma once

#include "BootstrapperLib/Window/GuiController.h"

#include <cstdint>
#include <string>

class BootstrapperAppDelegate;

class MacApp : public GuiController {
 public:
  MacApp(BootstrapperAppDelegate* delegate, Bootstrapper::LaunchManager* launchManager);
  ~MacApp() override;

  void display() override;
  bool show_select_folder_ui(std::string& location, const std::string& folderName) override;
  void update_progress() override;
  void update_error() override;
  void update_screen() override;
  void shutdown() override;
  void exit() override;
  void move(float x, float y) override;
  void minimize() override;
  std::unique_ptr<ui::Screen> load_screen(const std::string& name) override;

  // Whether the worker is gone or its thread has ended.
  bool done() const;

 private:
  BootstrapperAppDelegate* m_delegate;
  int32_t m_lastShownError = -1;
};

// The bootstrap status line: the message and four positions of dots (one
// to four of them, the next every 500 ms of `milliseconds`, no-break spaces
// for the rest), a no-break space and a zero-width no-break space, so that
// the line keeps its length while the dots move.
std::string ProgressLine(const std::string& message, uint32_t milliseconds);
