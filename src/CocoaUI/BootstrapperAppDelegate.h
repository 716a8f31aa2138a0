// BootstrapperAppDelegate — the installer application's delegate: it
// builds the launch manager (with the analytics outlet), the window
// controller (MacApp) and the view when the main window is loaded, starts
// the worker, localises the window's title and the application menu,
// drives the controller from a 1 ms timer, and decides when the
// application may end.
//
// The application ends only once the worker has finished: closing the
// window or choosing Quit while it runs is a quit request the worker reads
// between stages, and the controller's shutdown state then ends the
// application.
//
// The application menu is a model (the target's main menu): one item, the
// application's, whose submenu holds About, Hide, Hide Others, Show All and
// Quit under their English titles until they are localised. The window
// shows that submenu as its right-click popup.
//
// Threads: main thread only; `windowShouldClose` is also what the
// controller's `exit` posts to it from any thread.
#pragma once

#include "BootstrapperLib/Worker/Bootstrap.h"
#include "CocoaUI/BootstrapperView.h"
#include "shell/Application.h"
#include "shell/Menu.h"
#include "shell/Window.h"

#include <memory>
#include <string>

class MacApp;

namespace Bootstrapper {
class LaunchManager;
}

// The application menu's items: the key of the localised title and the
// English title that finds the item.
struct MenuLocalization {
  const char* key;
  const char* englishTitle;
};
extern const MenuLocalization kMainMenuLocalization[5];

// The first item of the menu or of its submenus, depth first, with the
// title; null when none has it.
Platform::Shell::Menu::Item* FindMenuItem(Platform::Shell::Menu& menu, const std::string& title);

class BootstrapperAppDelegate : public Platform::Shell::ApplicationDelegate {
 public:
  // The delegate of the main window; `handlers` makes the worker's stage
  // handlers; `launchManager`, when given, is used instead of a new one
  // (its reference passes to the delegate).
  BootstrapperAppDelegate(std::unique_ptr<Platform::Shell::Window> window,
                          Bootstrapper::Bootstrap::HandlersFactory handlers,
                          Bootstrapper::LaunchManager* launchManager = nullptr);
  ~BootstrapperAppDelegate() override;
  BootstrapperAppDelegate(const BootstrapperAppDelegate&) = delete;
  BootstrapperAppDelegate& operator=(const BootstrapperAppDelegate&) = delete;

  // The main window is loaded: the launch manager, the controller and the
  // view; the worker starts; the title and the menu are localised; the
  // window is centred.
  void awakeFromNib();
  void localizeMainMenu();
  // Launching is done: the timer starts.
  void applicationDidFinishLaunching();
  // Every timer period: a redraw, and a tick of the controller.
  void process();
  // Yes once the worker is done; otherwise a quit request, and no.
  bool ShouldTerminate() override;
  // The close box: a quit request; the window stays.
  bool windowShouldClose();
  // The references go: the controller's, then the launch manager's.
  void WillTerminate() override;

  Platform::Shell::Window& window() { return *m_window; }
  BootstrapperView& view() { return m_view; }
  Platform::Shell::Menu& mainMenu() { return *m_mainMenu; }
  MacApp* controller() { return m_macApp; }

 private:
  std::unique_ptr<Platform::Shell::Window> m_window;
  std::unique_ptr<Platform::Shell::RepeatingTimer> m_timer;
  MacApp* m_macApp = nullptr;  // one reference
  Bootstrapper::LaunchManager* m_launchMgr;  // the creating reference
  Bootstrapper::Bootstrap::HandlersFactory m_handlers;
  BootstrapperView m_view;
  std::shared_ptr<Platform::Shell::Menu> m_mainMenu;
};

// The application: opens the display, makes the main window and its
// delegate, runs the loop until the application ends. The exit status: 0,
// or 1 when there is no display.
int ApplicationMain(int argc, char** argv, Bootstrapper::Bootstrap::HandlersFactory handlers);
