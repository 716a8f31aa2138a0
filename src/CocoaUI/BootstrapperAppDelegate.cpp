// The installer application: its delegate, its menu and its loop.
#include "CocoaUI/BootstrapperAppDelegate.h"

#include "BootstrapperAnalytics/LibraryOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "CocoaUI/FrameDump.h"
#include "CocoaUI/MacApp.h"
#include "Localization/Localization.h"
#include "Personality/Personality.h"
#include "bundle/Bundle.h"
#include "propertylist/PropertyList.h"

#include <cstdio>
#include <cstdlib>

namespace Localization = Bootstrapper::Localization;
using Platform::Shell::Menu;

// The English titles must match, letter for letter, those the delegate's constructor gives its
// menu items. A row that matches nothing is skipped, and its item stays in English.
const MenuLocalization kMainMenuLocalization[5] = {
    {"Menu_About", "About Bootstrapper"}, {"Menu_Hide", "Hide Bootstrapper"}, {"Menu_HideOthers", "Hide Others"},
    {"Menu_ShowAll", "Show All"},         {"Menu_Quit", "Quit Bootstrapper"},
};

namespace {

// The window of the interface file: the size of a screen, until the first
// screen sizes it.
constexpr Platform::Shell::Frame kInitialFrame{0, 0, 500, 350};

// The bundle's name and version, for the About panel.
std::pair<std::string, std::string> BundleNameAndVersion() {
  // The defaults survive a missing or unreadable dictionary, and each key falls back by itself:
  // without a version entry the panel gets the name and an empty version.
  Platform::PropertyList::Value info;
  std::string name = "Bootstrapper", version;
  if (Platform::Bundle::ReadInfoDictionary(Platform::Bundle::MainBundlePath(), info)) {
    if (const char* value = info.FindString("CFBundleName")) name = value;
    if (const char* value = info.FindString("CFBundleShortVersionString")) version = value;
  }
  return {name, version};
}

}  // namespace

// A menu's own items are asked before any submenu is entered. Searching the main menu for "Show
// All" therefore tries the top level first and then finds it in the application's submenu.
Menu::Item* FindMenuItem(Menu& menu, const std::string& title) {
  if (Menu::Item* item = menu.ItemWithTitle(title)) return item;
  for (const auto& item : menu.items()) {
    if (!item->submenu) continue;
    if (Menu::Item* found = FindMenuItem(*item->submenu, title)) return found;
  }
  return nullptr;
}

// The view is built from the m_window member, since the parameter has been moved from by then.
// This relies on m_window being declared before m_view in the class, which also makes the window
// outlive the view.
BootstrapperAppDelegate::BootstrapperAppDelegate(std::unique_ptr<Platform::Shell::Window> window,
                                                 Bootstrapper::Bootstrap::HandlersFactory handlers,
                                                 Bootstrapper::LaunchManager* launchManager)
    : m_window(std::move(window)),
      m_launchMgr(launchManager),
      m_handlers(std::move(handlers)),
      m_view(*m_window),
      m_mainMenu(std::make_shared<Menu>()) {
  // The interface file's menu: the application's menu with its items.
  auto application = std::make_shared<Menu>("Bootstrapper");
  application->Add("About Bootstrapper", [] {
    const auto [name, version] = BundleNameAndVersion();
    Platform::Shell::Application::ShowAboutPanel(name, version);
  });
  application->Add("Hide Bootstrapper", [this] { m_window->Miniaturize(); });
  application->Add("Hide Others");
  application->Add("Show All", [this] { m_window->Deminiaturize(); });
  application->Add("Quit Bootstrapper", [] { Platform::Shell::Application::Terminate(); });
  m_mainMenu->Add("Bootstrapper", {}, application);
  // The window gets the same menu object that hangs under the main menu's single item, not the
  // main menu itself.
  m_window->SetMenu(application);
  m_window->SetEvents(&m_view);
  m_view.setCloseRequest([this] { windowShouldClose(); });
}

// The timer goes first, as its callback uses this object, and the window lets go of the view
// before the view is destroyed. WillTerminate may have run already; it nulls what it releases, so
// this second call releases nothing twice.
BootstrapperAppDelegate::~BootstrapperAppDelegate() {
  m_timer.reset();
  m_window->SetEvents(nullptr);
  // What the end of the application did not release yet.
  WillTerminate();
}

void BootstrapperAppDelegate::awakeFromNib() {
  // The process's one analytics outlet goes to the launch manager it makes.
  if (!m_launchMgr) {
    m_launchMgr = Bootstrapper::LaunchManager::CreateLaunchManager(std::make_shared<Bootstrapper::LibraryOutlet>());
  }
  // The launch manager must exist by now, because the controller is made with it. The reference
  // taken next is the one WillTerminate gives back.
  m_macApp = new MacApp(this, m_launchMgr);
  m_macApp->AddRef();
  m_view.initGui(m_macApp);
  // An unset or empty variable leaves the view without an observer.
  if (const char* folder = std::getenv(kFrameDumpVariable); folder && *folder) {
    m_view.setFrameObserver(FrameDump(folder));
  }
  // The worker starts only after the view has its controller and any frame observer.
  m_macApp->StartBootstrapper(m_launchMgr, m_handlers);
  m_window->SetTitle(Localization::GetUIString(Bootstrapper::Personality::GetWindowTitleSetup().c_str()));
  localizeMainMenu();
  m_window->Center();
}

// Works by finding the English titles and overwriting them, so it suits a single pass: in a second
// call, rows whose title has changed find no item and are skipped.
void BootstrapperAppDelegate::localizeMainMenu() {
  for (const MenuLocalization& row : kMainMenuLocalization) {
    const std::string title = Localization::GetUIString(row.key);
    Menu::Item* item = FindMenuItem(*m_mainMenu, row.englishTitle);
    if (!item) continue;
    item->title = title;
    if (item->submenu) item->submenu->SetTitle(title);
  }
}

void BootstrapperAppDelegate::applicationDidFinishLaunching() {
  // Started after awakeFromNib has made the controller, so the first tick already has one to
  // drive.
  m_timer = std::make_unique<Platform::Shell::RepeatingTimer>(1, [this] { process(); });
}

void BootstrapperAppDelegate::process() {
  // Asking for a redraw this often stays cheap because the view repaints its stored picture while
  // the screen's look is unchanged.
  m_window->SetNeedsDisplay();
  if (m_macApp) m_macApp->tick();
}

bool BootstrapperAppDelegate::ShouldTerminate() {
  // Without a controller, before awakeFromNib or after WillTerminate, nothing is left to wait for
  // and the answer is yes.
  if (!m_macApp || m_macApp->done()) return true;
  m_macApp->quit();
  return false;
}

bool BootstrapperAppDelegate::windowShouldClose() {
  if (m_macApp) m_macApp->quit();
  return false;
}

// The order matters: the timer and the view stop using the controller before its reference is
// dropped, and the controller goes before the launch manager it was made with.
void BootstrapperAppDelegate::WillTerminate() {
  m_timer.reset();
  m_view.initGui(nullptr);
  if (m_macApp) {
    m_macApp->Release();
    m_macApp = nullptr;
  }
  if (m_launchMgr) {
    m_launchMgr->Release();
    m_launchMgr = nullptr;
  }
}

int ApplicationMain(int argc, char** argv, Bootstrapper::Bootstrap::HandlersFactory handlers) {
  // Must succeed before the window below is created.
  if (!Platform::Shell::Application::Initialize(argc, argv)) {
    std::fputs("The setup program needs a display (an X server: DISPLAY).\n", stderr);
    return 1;
  }
  BootstrapperAppDelegate delegate(Platform::Shell::CreateToolkitWindow(kInitialFrame), std::move(handlers));
  Platform::Shell::Application::SetDelegate(&delegate);
  delegate.awakeFromNib();
  delegate.applicationDidFinishLaunching();
  Platform::Shell::Application::Run();
  // The delegate is a local object, so the application must forget it before it is destroyed on
  // return.
  Platform::Shell::Application::SetDelegate(nullptr);
  return 0;
}
