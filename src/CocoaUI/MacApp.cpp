// The window controller's display operations on the installer's window.
#include "CocoaUI/MacApp.h"

#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "CocoaUI/BootstrapperAppDelegate.h"
#include "CocoaUI/BootstrapperView.h"
#include "Localization/Localization.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"
#include "UI/ScreenLoader.h"
#include "shell/Application.h"
#include "shell/Window.h"

namespace Localization = Bootstrapper::Localization;

namespace {

// Takes the place of a dot not shown. In UTF-8 it is two bytes and a dot is one, so the line keeps
// its count of characters, not of bytes.
constexpr char kNoBreakSpace[] = "\u00A0";
constexpr char kZeroWidthNoBreakSpace[] = "\uFEFF";
// The longest install location the chooser hands on.
constexpr size_t kMaxLocation = 1024;

// Every "%s" of the text replaced by the value; nothing else of the text
// is read as a format.
std::string ReplacePlaceholders(std::string text, const std::string& value) {
  // The search goes on behind the inserted value, so a "%s" inside the value is neither replaced
  // nor able to keep the loop running.
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + value.size())) {
    text.replace(at, 2, value);
  }
  return text;
}

}  // namespace

std::string ProgressLine(const std::string& message, uint32_t milliseconds) {
  // At 1700 ms, 1700 / 500 is 3 and the line shows four dots; at 2000 ms the remainder is 0 again
  // and it shows one.
  const uint32_t dots = (milliseconds / 500) % 4 + 1;
  std::string line = message;
  for (uint32_t i = 0; i < 4; ++i) line += i < dots ? "." : kNoBreakSpace;
  return line + kNoBreakSpace + kZeroWidthNoBreakSpace;
}

MacApp::MacApp(BootstrapperAppDelegate* delegate, Bootstrapper::LaunchManager* launchManager)
    : GuiController(launchManager), m_delegate(delegate) {
  // Invisible from the start; showing nothing, it sends nothing either.
  set_state(kStateInvisible);
}

// The worker has to stop before this destructor ends: after that, a virtual call such as `exit`
// from its thread would no longer reach this class.
MacApp::~MacApp() { StopBootstrapper(); }

// Tracking areas and size both follow the current screen, so they are set before the window comes
// to the front.
void MacApp::display() {
  m_delegate->view().createTrackingArea();
  m_delegate->view().resize();
  m_delegate->window().MakeKeyAndOrderFront();
}

bool MacApp::show_select_folder_ui(std::string& location, const std::string& folderName) {
  Platform::Shell::FolderRequest request;
  request.title = Localization::GetUIString("WindowTitle_Choose_Folder");
  request.prompt = "Save";
  request.startFolder = location;
  request.createFolders = true;
  const std::optional<std::string> chosen = m_delegate->window().ChooseFolder(request);
  // On cancel the caller's location stays as it was.
  if (!chosen) return false;
  char joined[kMaxLocation + 1];
  // The user picks the parent folder; the program's own folder name is joined to it here.
  Tarnwick::String::JoinPath(joined, sizeof joined, chosen->c_str(), folderName.c_str());
  location = joined;
  return true;
}

void MacApp::update_progress() {
  BootstrapperView& view = m_delegate->view();
  view.setProgress(get_progress());
  // The line is built from the clock on each call, so the dots move only as often as this runs.
  view.setProgressMessage(ProgressLine(get_stage_message(), Tarnwick::Time::Milliseconds()));
}

void MacApp::update_error() {
  const int code = get_error_code();
  // Texts and link are set again only when the code changes; a repeated call with the same code
  // ends here.
  if (code == m_lastShownError) return;
  m_lastShownError = code;
  BootstrapperView& view = m_delegate->view();
  view.setError(get_error_text());
  const char* codeText = Bootstrapper::Error::Row(code).codeText;
  // The translation decides where the code stands. If the key is missing, the text is
  // "{ErrorCode}", which has no placeholder and is shown unchanged.
  view.setErrorURL(ReplacePlaceholders(Localization::GetUIString("ErrorCode"), codeText));
  ui::Screen* screen = current_screen();
  if (auto* link = screen ? screen->GetById<ui::Link>("error_link") : nullptr) {
    // Without a launch manager the help link is made for enUS.
    const std::string locale = launch_manager() ? launch_manager()->locator().GetLocale() : std::string("enUS");
    link->url = Bootstrapper::GetErrorUrl(locale, codeText);
  }
}

// Nothing to push: the view checks the screen's look at each frame and draws changed controls by
// itself.
void MacApp::update_screen() {}

void MacApp::shutdown() { Platform::Shell::Application::Terminate(); }

void MacApp::exit() {
  // The posted call captures the delegate rather than this object, so it does not depend on this
  // object still existing when the loop runs it.
  BootstrapperAppDelegate* delegate = m_delegate;
  Platform::Shell::Application::Post([delegate] { delegate->windowShouldClose(); });
}

// The offsets are not needed, as the view follows the mouse itself.
void MacApp::move(float, float) { m_delegate->view().dragWindow(); }

void MacApp::minimize() {
  Platform::Shell::Window& window = m_delegate->window();
  if (window.IsMiniaturized()) {
    window.Deminiaturize();
  } else {
    window.Miniaturize();
  }
}

std::unique_ptr<ui::Screen> MacApp::load_screen(const std::string& name) { return ui::LoadScreen(name); }

bool MacApp::done() const { return !worker() || !worker()->isRunning(); }
