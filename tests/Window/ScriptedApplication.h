// The application delegate over a scripted window with its window
// controller (MacApp) made by hand, without a launch manager or a worker:
// the platform side and the view as the controller drives them, with the
// screens of the bundle's resources.
#pragma once

#include "CocoaUI/BootstrapperAppDelegate.h"
#include "CocoaUI/MacApp.h"
#include "ScriptedWindow.h"
#include "canvas/Resources.h"

#include <memory>

namespace WindowTest {

class ScriptedApplication {
 public:
  ScriptedApplication() {
    platform::SetResourceFolder(WINDOW_RESOURCES);
    auto scripted = std::make_unique<ScriptedWindow>();
    window = scripted.get();
    delegate = std::make_unique<BootstrapperAppDelegate>(std::move(scripted), nullptr);
    app = new MacApp(delegate.get(), nullptr);
    app->AddRef();
    delegate->view().initGui(app);
  }
  ~ScriptedApplication() {
    delegate->view().initGui(nullptr);
    app->Release();
    platform::SetResourceFolder("");
  }
  ScriptedApplication(const ScriptedApplication&) = delete;
  ScriptedApplication& operator=(const ScriptedApplication&) = delete;

  BootstrapperView& view() { return delegate->view(); }

  ScriptedWindow* window = nullptr;  // the delegate's
  std::unique_ptr<BootstrapperAppDelegate> delegate;
  MacApp* app = nullptr;  // one reference
};

}  // namespace WindowTest
