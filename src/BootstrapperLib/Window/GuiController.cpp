// The window controller: states, progress zones, the screen cache, action
// binding and the install form.
#include "BootstrapperLib/Window/GuiController.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Localization/Localization.h"
#include "Personality/Personality.h"
#include "Tarnwick/String.h"
#include "Tarnwick/URL.h"
#include "Tarnwick/Util/Hash.h"

#include <cmath>

#ifndef TARNWICK_HELP_HOST
// Runs the installer window as a state machine that tick advances on each call. The worker reports
// through progress, error and finished fields, and tick turns those, quit requests and elapsed
// time into states, each of which may show a screen and send analytics. Screens are loaded once,
// cached and bound to handlers by action name. Texts and form data shared with the worker are
// guarded by m_lock, and the screen cache has a lock of its own. Handlers copy what they need
// under the lock and call the worker or the system after releasing it.
#define TARNWICK_HELP_HOST "help.localhost"
#endif

using Bootstrapper::InstallFormInfo;
namespace Localization = Bootstrapper::Localization;

// The upper end of each zone's stretch of the bar, indexed by zone; a stretch starts where the one
// before it ends, so the values have to rise.
const float GuiController::progressNumber[8] = {0.05f, 0.25f, 0.30f, 0.35f, 0.60f, 0.65f, 0.95f, 1.00f};

namespace {

constexpr uint32_t kInvisibleDelayMs = 1500;  // before the bootstrap screen shows
constexpr uint32_t kQuitDelayMs = 1000;       // from a quit in bootstrap to the shutdown

// The screen each state shows (states 2 to 6).
const char* ScreenOf(GuiController::UiState state) {
  switch (state) {
    case GuiController::kStateBootstrap:
      return "bootstrap";
    case GuiController::kStateMeridianSplash:
      return "interstitial";
    case GuiController::kStateLanding:
      return "splash";
    case GuiController::kStateInstalling:
      return "install";
    case GuiController::kStateError:
      return "error";
    default:
      // Null makes apply_state leave the current screen as it is.
      return nullptr;
  }
}

// The status-line key of each zone.
const char* ZoneKey(GuiController::ProgressZone zone, bool waiting) {
  switch (zone) {
    case GuiController::kZoneCheckVersion:
      return "Checking_Version";
    case GuiController::kZoneDownloadSetup:
    case GuiController::kZoneExtractSetup:
      return "Downloading_Setup";
    case GuiController::kZoneExtractAgent:
    case GuiController::kZoneUpdateAgent:
      // Waiting changes the text in the two agent zones alone; the other zones ignore it.
      return waiting ? "Updating_Wait" : "Updating_Agent";
    case GuiController::kZoneInstallFromDisk:
    case GuiController::kZoneUpdateClient:
      return "Updating_Client";
    case GuiController::kZoneLaunchClient:
      return "Launching_Client";
  }
  return nullptr;
}

// The action constants in bind_actions have to be hashes made with this same start value, or no
// case matches.
uint32_t ActionHash(const std::string& action) { return Tarnwick::Util::FNV1a(action.c_str(), 0x811C9DC5u); }

}  // namespace

// Members are initialised in the order of their declaration, and m_startTime calls m_clock, so
// m_clock has to be declared before it.
GuiController::GuiController(Bootstrapper::LaunchManager* launchManager, std::function<uint32_t()> clock)
    : m_launchManager(launchManager),
      m_clock(std::move(clock)),
      m_stageMessage(Localization::GetUIString("Initializing")),
      m_startTime(m_clock()) {}

// The worker was given a plain pointer to this window, so it is destroyed before the members it
// may use.
GuiController::~GuiController() { StopBootstrapper(); }

int32_t GuiController::AddRef() { return ++m_referenceCount; }

// The last release deletes the object, so it has to come from new and must not be touched after a
// result of 0. The count is returned from a local copy for that reason.
int32_t GuiController::Release() {
  const int32_t left = --m_referenceCount;
  if (left == 0) delete this;
  return left;
}

GuiController::ProgressZone GuiController::get_zone() { return m_zone; }

void GuiController::StartBootstrapper(Bootstrapper::LaunchManager* launchManager,
                                      const Bootstrapper::Bootstrap::HandlersFactory& handlers) {
  // The reference is taken before the worker gets the pointer, which keeps the manager alive for
  // it.
  launchManager->AddRef();
  // Set before the thread runs, or it could overwrite a state the worker has already requested.
  set_state(kStateInvisible);
  m_worker = std::make_unique<Bootstrapper::Bootstrap>(this, launchManager, handlers);
  m_worker->runInThread();
}

void GuiController::StopBootstrapper() { m_worker.reset(); }

void GuiController::set_progress(ProgressZone zone, float fraction) {
  // Stored even for a zone outside the bar, so the status line follows it while the bar stays
  // where it is.
  m_zone = zone;
  if (zone < kZoneCheckVersion || zone > kZoneLaunchClient) return;  // no stretch of the bar
  const float high = progressNumber[zone];
  const float low = zone == kZoneCheckVersion ? 0.0f : progressNumber[zone - 1];
  // At index 1 the stretch is 0.05 to 0.25, so a fraction of 0.5 gives 0.05 + 0.20 * 0.5 = 0.15.
  // The fraction is not clamped; callers pass 0 to 1.
  m_progress = low + (high - low) * fraction;
}

void GuiController::addError(int code, const char* text) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // The text is written before the code, because tick reads the code without the lock and a code
  // other than 0 brings up the error screen. Code 0 stands for no error.
  m_errorText = text ? text : "";
  m_errorCode = code;
}

std::string GuiController::get_error_text() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_errorText;
}

void GuiController::setZoneInWaiting(bool waiting) { m_zoneWaiting = waiting; }

const char* GuiController::get_state_string(UiState state) {
  // The order has to follow the UiState values, which index this table.
  static const char* const kNames[] = {"startup", "invisible", "bootstrap", "meridian_splash",
                                       "landing", "installing", "error",    "shutdown"};
  return state >= kStateStartup && state <= kStateShutdown ? kNames[state] : "unknown";
}

void GuiController::set_state(UiState state) {
  // Both fields get the same state, so the comparison in tick does not apply it, and send its
  // analytics, a second time.
  m_requestedState = state;
  apply_state(state);
}

void GuiController::apply_state(UiState state) {
  // Stored first because send_stateAnalytics picks its report by m_state.
  m_state = state;
  if (const char* screen = ScreenOf(state)) show(screen);
  send_stateAnalytics();
}

void GuiController::send_stateAnalytics() {
  if (!m_launchManager) return;
  Bootstrapper::UtilManager& util = m_launchManager->utilManager();
  switch (m_state.load()) {
    case kStateLanding:
      util.logInstallReport("install-landing", "/landing/", true);
      break;
    case kStateInstalling:
      util.logInstallReport("install-vant", "/install/vant/", false);
      break;
    case kStateError:
      util.logEvent(Bootstrapper::UtilManager::kErrorImpression, m_errorCode.load(), nullptr);
      break;
    case kStateShutdown:
      m_launchManager->SendSessionAnalytics(m_launchManager->m_mode != Bootstrapper::LaunchManager::kModeLauncher
                                                ? "setup-stop"
                                                : "launcher-stop");
      break;
    default:
      break;
  }
}

void GuiController::tick() {
  // A request another thread made since the last tick; applying it leaves
  // a newer request for the next tick.
  const UiState requested = m_requestedState;
  if (requested != m_state) apply_state(requested);

  const uint32_t time = now();
  // A shown window follows the worker: its error, else its end.
  const auto followWorker = [this] {
    // The error is tested before the end, so a worker that failed and finished shows its error and
    // does not just close.
    if (m_errorCode != 0) {
      set_state(kStateError);
    } else if (m_workerFinished) {
      set_state(kStateShutdown);
    }
  };
  switch (m_state.load()) {
    case kStateStartup:
      break;
    case kStateInvisible:
      // A run that ends before the delay goes straight to the error or the shutdown without
      // showing the bootstrap screen.
      if (m_errorCode != 0 || m_workerFinished) {
        // Started at 10000, the window stays hidden at 11499 and shows at 11500. The unsigned
        // subtraction also holds when the clock wraps: from 4294967000 to 1204 is 1500.
        followWorker();
      } else if (!m_stayInvisible && time - m_startTime >= kInvisibleDelayMs) {
        set_state(kStateBootstrap);
      }
      break;
    case kStateBootstrap:
      // During the delay the worker is still followed, so an error or its end can change the state
      // sooner.
      if (m_quitRequested && time - m_quitTime >= kQuitDelayMs) {
        set_state(kStateShutdown);
      } else {
        followWorker();
      }
      break;
    case kStateMeridianSplash:
    case kStateLanding:
      // These screens wait for the user, so the worker's end is not looked at here, and a quit
      // goes before an error.
      if (m_quitRequested) {
        set_state(kStateShutdown);
      } else if (m_errorCode != 0) {
        set_state(kStateError);
      }
      break;
    case kStateInstalling:
      if (m_quitRequested) {
        set_state(kStateShutdown);
      } else {
        followWorker();
      }
      break;
    case kStateError:
      if (m_quitRequested) set_state(kStateShutdown);
      break;
    case kStateShutdown:
      shutdown();
      break;
  }
  update_message();
  update();
}

void GuiController::update_message() {
  const char* key = ZoneKey(m_zone, m_zoneWaiting);
  // A zone without a key gets a fixed English text, since there is nothing to look up.
  m_stageMessage = key ? Localization::GetUIString(key) : "Unknown progress stage.";
}

void GuiController::update() {
  if (!Tarnwick::Lock::MutexEnter(0, m_lock.mutex)) return;  // the worker holds it: skip this frame
  // The mutex is held by hand from here, so no branch may return before MutexLeave, or the worker
  // would block on its next form or error update.
  switch (m_state.load()) {
    case kStateError:
      update_error();
      break;
    case kStateInstalling:
      if (m_currentScreen) {
        const float progress = m_progress;
        if (auto* bar = m_currentScreen->GetById<ui::Progress>("install_progress")) bar->percent = progress;
        if (auto* label = m_currentScreen->GetById<ui::Label>("install_progress_text")) {
          const std::string format = Localization::GetUIString("Installing_App");
          char text[256];
          // Whole percents, truncated; the bar's float ends (0.65f is
          // 0.6499999) must not read one percent short.
          const int percent = static_cast<int>(std::floor(static_cast<double>(progress) * 100.0 + 1e-3));
          Tarnwick::String::Format(text, sizeof text, format.c_str(), percent);
          label->text = text;
        }
      }
      break;
    case kStateBootstrap:
      update_progress();
      break;
    default:
      break;
  }
  update_screen();
  Tarnwick::Lock::MutexLeave(m_lock.mutex);
}

ui::Screen* GuiController::get(const std::string& name) {
  // Held through loading and binding, so two threads asking for one name get the same screen.
  // Callers may already hold m_lock, so nothing run under this lock may wait for m_lock.
  Tarnwick::Lock::ScopedMutex lock(m_screensLock.mutex);
  auto found = m_screens.find(name);
  if (found != m_screens.end()) return found->second.get();
  std::unique_ptr<ui::Screen> loaded = load_screen(name);
  // A screen that cannot be loaded becomes an empty one, so callers may use the result without a
  // null test and find no layers in it.
  if (!loaded) loaded = std::make_unique<ui::Screen>(name);
  ui::Screen* screen = loaded.get();
  m_screens.emplace(name, std::move(loaded));
  bind_actions(screen);
  return screen;
}

void GuiController::show(const std::string& name) {
  m_currentScreen = get(name);
  // Switched before the display, so the splash screen appears with the uninstall help already
  // shown for Korean or hidden for other languages.
  if (name == "splash") set_uninstall_info_visible(Localization::GetActiveLanguageCode() == Localization::kKoKR);
  display();
}

void GuiController::bind_actions(ui::Screen* screen) {
  for (const auto& layer : screen->layers()) {
    if (layer->action.empty()) continue;
    auto* button = dynamic_cast<ui::Button*>(layer.get());
    auto* link = dynamic_cast<ui::Link*>(layer.get());
    auto* frame = dynamic_cast<ui::Frame*>(layer.get());
    // An action takes effect only on the layer type it fits: an install action on a link, for
    // example, stays unbound. The handlers capture this controller, which owns the screens and so
    // outlives them.
    switch (ActionHash(layer->action)) {
      case kActionInstall:
        if (button) button->onClick = [this](ui::Button*) { install(); };
        break;
      case kActionContinueInstall:
        if (button) button->onClick = [this](ui::Button*) { continue_install(); };
        break;
      case kActionExit:
        if (button) button->onClick = [this](ui::Button*) { exit(); };
        break;
      case kActionMinimize:
        if (button) button->onClick = [this](ui::Button*) { minimize(); };
        break;
      case kActionDrag:
        if (frame) frame->onDrag = [this](float x, float y) { move(x, y); };
        break;
      case kActionErrorLink:
        if (link) link->onClick = [this](ui::Link*) { click_error_link(); };
        break;
      case kActionChangeFolder:
      case kActionChangeFolderLink:
        if (link) link->onClick = [this](ui::Link*) { change_vant_folder(); };
        break;
      case kActionLearnMore:
        if (link) link->onClick = [this](ui::Link*) { click_learn_more(); };
        break;
      default:
        break;
    }
  }
}

void GuiController::install() {
  bool shortcut = false;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // A missing checkbox counts as not ticked.
    if (auto* box = get("splash")->GetById<ui::Checkbox>("vant_shortcut_checkbox")) shortcut = box->checked;
  }
  if (!m_worker) return;
  // Passed on before the start, so the installation begins with the choice already set.
  m_worker->setCreateShortcut(shortcut);
  m_worker->startInstall();
}

void GuiController::continue_install() {
  // Set first, so a form that arrives from now on goes straight to display_install_ui. If none has
  // arrived yet, nothing is shown here.
  m_continuePressed = true;
  std::function<void()> deferred;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    deferred = m_deferredForm;
  }
  // Run from a copy after the lock is released, because the form takes m_lock itself.
  if (deferred) deferred();
}

void GuiController::change_vant_folder() {
  std::string location, folderName;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    if (auto* status = get("splash")->GetById<ui::Status>("vant_install_location")) location = status->text;
    folderName = m_installFolderName;
  }
  // The dialog runs without the lock, so the worker and the frame updates are not held up while
  // the user chooses. The location goes in as the current text, and a cancelled dialog changes
  // nothing.
  if (show_select_folder_ui(location, folderName) && m_worker) m_worker->setInstallationPath(location);
}

void GuiController::click_error_link() {
  std::string url;
  {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    if (auto* link = get("error")->GetById<ui::Link>("error_link")) url = link->url;
  }
  const int code = m_errorCode;
  // The click is logged even when there is no address to open or the code is 0.
  if (m_launchManager) m_launchManager->utilManager().logEvent(Bootstrapper::UtilManager::kErrorClickThrough, code, nullptr);
  if (code != 0 && !url.empty()) Tarnwick::URL::LaunchURL(url.c_str());
}

void GuiController::click_learn_more() {
  const std::string locale = m_launchManager ? m_launchManager->locator().GetLocale() : std::string("enUS");
  // The host is joined to the literals around it by the preprocessor, so a build that defines it
  // has to give a quoted string.
  Tarnwick::URL::LaunchURL(
      Tarnwick::String::QuickFormat<1024>("https://" TARNWICK_HELP_HOST "/App/%s/setup/app", locale.c_str()));
}

void GuiController::quit() {
  if (m_launchManager) {
    const bool setup = m_launchManager->m_mode != Bootstrapper::LaunchManager::kModeLauncher;
    m_launchManager->utilManager().logAnalytics(Tarnwick::String::QuickFormat<1024>(
        "/exit/%s/%s_%s_%s/", get_state_string(m_state), Bootstrapper::Personality::GetProductCode().c_str(),
        m_launchManager->GetDisplayLang().c_str(), setup ? "setup" : "launcher"));
  }
  // The time is stored before the flag, because tick subtracts it as soon as it sees the flag. A
  // repeated quit restarts the delay of the bootstrap state.
  m_quitTime = now();
  m_quitRequested = true;
}

void GuiController::advance() {
  if (!m_currentScreen) return;
  if (m_currentScreen->name() == "error") {
    exit();
  } else if (m_currentScreen->name() == "splash") {
    auto* button = m_currentScreen->GetById<ui::Button>("install_button");
    // Follows the same rule as a click: a form with a problem has its button disabled and cannot
    // be started this way.
    if (button && button->state != ui::Button::kDisabled) install();
  }
}

void GuiController::display_meridian_splash(const InstallFormInfo& info) {
  if (Bootstrapper::Personality::HasMeridianSplashScreen() && !m_continuePressed) {
    Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
    // The form data is captured by value because it is used after this call has returned. A later
    // call replaces it, so Continue shows the newest data.
    m_deferredForm = [this, info] { display_install_ui(info); };
    // Requested from the early states only, so a later form update does not bring the splash back
    // over a screen further on.
    if (m_state <= kStateBootstrap) request_state(kStateMeridianSplash);
    return;
  }
  display_install_ui(info);
}

void GuiController::display_install_ui(const InstallFormInfo& info) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_installFolderName = info.dirname;
  ui::Screen* splash = get("splash");
  auto* location = splash->GetById<ui::Status>("vant_install_location");
  auto* space = splash->GetById<ui::Status>("vant_install_space");
  if (location) location->text = info.path;
  if (space) {
    // Built in two steps: the two localized texts are joined first, then filled with the sizes.
    // Each needs its own string placeholder, the required size before the available one.
    const std::string format =
        std::string(Tarnwick::String::QuickFormat<512>("%s, %s", Localization::GetUIString("RequiredSpace").c_str(),
                                                       Localization::GetUIString("AvailableSpace").c_str()));
    char text[512];
    Tarnwick::String::Format(text, sizeof text, format.c_str(), Localization::FormatBytes(info.requiredSpace, false).c_str(),
                             Localization::FormatBytes(static_cast<int64_t>(info.GetAvailableSpace()), false).c_str());
    space->text = text;
  }

  // What is wrong with the chosen folder: 0 nothing, 1 space, 2 location, 3 other.
  int problem = 3;
  auto* formError = splash->GetById<ui::Label>("install_form_error");
  const auto say = [formError](const char* key) {
    if (formError) formError->text = Localization::GetUIString(key);
  };
  switch (info.error) {
    case 0:
      problem = 0;
      break;
    case 800:
    case 804:
    case 805:
    case 806:
      problem = 2;
      say("Notice_InvalidInstallFolder");
      break;
    case InstallFormInfo::kPathInsufficientSpace:
      problem = 1;
      say("Notice_InsufficientSpace");
      break;
    case InstallFormInfo::kPathInvalidName:
      problem = 2;
      say("Notice_InvalidFolderName");
      break;
    default:
      break;
  }
  // Assigned for every outcome, so choosing a good folder also clears the mark left by a bad one.
  if (location) location->alternative = problem == 2;
  if (space) space->alternative = problem == 1;
  if (formError) formError->visible = problem == 1 || problem == 2;
  if (auto* description = splash->GetById<ui::Label>("game_required_space_description"))
    description->visible =
        m_launchManager && m_launchManager->m_mode != Bootstrapper::LaunchManager::kModeLauncher && problem == 0;
  if (auto* button = splash->GetById<ui::Button>("install_button")) {
    if (problem != 0) {
      button->state = ui::Button::kDisabled;
    } else if (button->state == ui::Button::kDisabled) {
      button->state = ui::Button::kUp;
    }
  }
  // Without a folder name the form is filled but not brought up. The state test keeps a refresh
  // during the landing or the installation from requesting the landing again.
  if (!m_installFolderName.empty() && m_state <= kStateMeridianSplash) request_state(kStateLanding);
}

void GuiController::set_uninstall_info_visible(bool visible) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  ui::Screen* splash = get("splash");
  auto* header = splash->GetById<ui::Label>("uninstall_instruction_header");
  auto* description = splash->GetById<ui::Label>("uninstall_instruction_description");
  auto* border = splash->GetById<ui::Image>("uninstall_instruction_border");
  if (header) header->visible = visible;
  // Each part may be absent from the layout and is skipped by itself.
  if (description) {
    description->visible = visible;
    description->text = Localization::GetUIString("Uninstall_Description_OSX");
  }
  if (border) border->visible = visible;
}
