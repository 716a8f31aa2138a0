// GuiController — the controller of the installer's one window.
//
// It owns the window's state machine (startup, invisible, bootstrap,
// meridian_splash, landing, installing, error, shutdown), the screens
// loaded so far, the progress zones that turn each stage's progress into
// one bar, the hand-over of progress, errors and state requests from the
// worker and the agent client's thread to the main thread, and the actions
// the screens' buttons and links trigger.
//
// It is abstract: the window's side (the platform shell) derives from it
// and implements the display operations below (show the window, refresh
// the progress and error views, run the folder chooser, move, minimise,
// close, terminate) and the loading of a screen from its description. The
// shell's 1 ms timer calls `tick` on the main thread.
//
// Threads:
// - Main thread: `tick`, `update`, `set_state`, the actions, `advance`,
//   and every display operation.
// - Worker ("Setup Worker Thread"): `set_progress`, `addError`,
//   `setZoneInWaiting`, the worker-finished and stay-invisible flags; it
//   reads the quit request.
// - Agent client's thread: `display_meridian_splash`, `display_install_ui`
//   and state requests (`request_state`).
// The plain values (zone, progress, flags, error code, states) are atomic
// words; the controls of the screens and the error text change only under
// `lock()`, which the window's drawing takes as well. `update` only tries
// the lock, so a busy worker never stalls the window.
//
// Lifetime: reference-counted (atomic), starting at 0: the creator takes
// the first reference. The most derived destructor must call
// `StopBootstrapper` first: the worker calls the virtual `get_zone`.
#pragma once

#include "BootstrapperLib/Install/InstallFormInfo.h"
#include "BootstrapperLib/Worker/Bootstrap.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Time.h"
#include "UI/Controls.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Bootstrapper {
class LaunchManager;
}

class GuiController {
 public:
  enum UiState : int32_t {
    kStateStartup = 0,
    kStateInvisible = 1,
    kStateBootstrap = 2,
    kStateMeridianSplash = 3,
    kStateLanding = 4,
    kStateInstalling = 5,
    kStateError = 6,
    kStateShutdown = 7,
  };

  // The stretches of the bar, in the order of the stages.
  enum ProgressZone : int32_t {
    kZoneCheckVersion = 0,      // start, version check
    kZoneDownloadSetup = 1,     // download of a newer setup program
    kZoneExtractSetup = 2,      // its extraction
    kZoneExtractAgent = 3,      // extraction of the agent
    kZoneUpdateAgent = 4,       // the agent's update
    kZoneInstallFromDisk = 5,   // client install from a disk source
    kZoneUpdateClient = 6,      // client update, or install without a disk source
    kZoneLaunchClient = 7,      // client launch
  };
  // The end of each zone on the bar.
  static const float progressNumber[8];

  // The clock is the millisecond counter the state times are taken from.
  explicit GuiController(Bootstrapper::LaunchManager* launchManager,
                         std::function<uint32_t()> clock = Tarnwick::Time::Milliseconds);
  virtual ~GuiController();
  GuiController(const GuiController&) = delete;
  GuiController& operator=(const GuiController&) = delete;

  virtual int32_t AddRef();
  virtual int32_t Release();
  virtual ProgressZone get_zone();

  // ---- What the window's side implements -------------------------------
  // Shows the window with the current screen.
  virtual void display() = 0;
  // Runs the folder chooser starting in `location`; on a choice, replaces
  // `location` with the chosen folder joined with the folder name and
  // answers true.
  virtual bool show_select_folder_ui(std::string& location, const std::string& folderName) = 0;
  virtual void update_progress() = 0;
  virtual void update_error() = 0;
  virtual void update_screen() = 0;
  // Ends the application (the shutdown state).
  virtual void shutdown() = 0;
  // A quit request from the window; may be called from any thread.
  virtual void exit() = 0;
  virtual void move(float x, float y) = 0;
  virtual void minimize() = 0;
  // The screen of the name built from its description; an empty screen
  // when the description is missing or malformed. Called with the screen
  // cache's own lock held, on the main or the agent client's thread.
  virtual std::unique_ptr<ui::Screen> load_screen(const std::string& name) = 0;

  // ---- The worker --------------------------------------------------------
  // Takes a reference on the launch manager for the worker, goes invisible
  // and starts the worker over the stage handlers the factory makes.
  void StartBootstrapper(Bootstrapper::LaunchManager* launchManager,
                         const Bootstrapper::Bootstrap::HandlersFactory& handlers);
  // Deletes the worker, waiting for its thread.
  void StopBootstrapper();
  Bootstrapper::Bootstrap* worker() const { return m_worker.get(); }

  // Stores the zone and puts the bar at the fraction of it (not clamped).
  void set_progress(ProgressZone zone, float fraction);
  // The failure to show; the text is stored first, under the lock.
  void addError(int code, const char* text);
  // The agent is busy with another update: zones 3 and 4 say so.
  void setZoneInWaiting(bool waiting);
  void set_worker_finished() { m_workerFinished = true; }
  void set_stay_invisible(bool stay) { m_stayInvisible = stay; }
  // Asks `tick` for a state (any thread).
  void request_state(UiState state) { m_requestedState = state; }
  bool quit_requested() const { return m_quitRequested; }

  // ---- The state machine (main thread) -------------------------------------
  void set_state(UiState state);
  void tick();
  void update();
  void update_message();
  void send_stateAnalytics();
  static const char* get_state_string(UiState state);

  // The screen of the name, loaded and bound on first use.
  ui::Screen* get(const std::string& name);
  void show(const std::string& name);
  void bind_actions(ui::Screen* screen);

  // ---- Actions (main thread) -------------------------------------------------
  void install();
  void continue_install();
  void change_vant_folder();
  void click_error_link();
  void click_learn_more();
  void quit();
  // Return or Enter: closes the error screen, or installs from the landing
  // screen when its install button is enabled.
  void advance();

  // ---- The install form (agent client's thread) -------------------------------
  void display_meridian_splash(const Bootstrapper::InstallFormInfo& info);
  void display_install_ui(const Bootstrapper::InstallFormInfo& info);
  void set_uninstall_info_visible(bool visible);

  // ---- What the window's side reads ------------------------------------------
  UiState get_state() const { return m_state; }
  UiState get_requested_state() const { return m_requestedState; }
  float get_progress() const { return m_progress; }
  int get_error_code() const { return m_errorCode; }
  std::string get_error_text() const;
  const std::string& get_stage_message() const { return m_stageMessage; }
  bool worker_finished() const { return m_workerFinished; }
  ui::Screen* current_screen() const { return m_currentScreen; }
  Bootstrapper::LaunchManager* launch_manager() const { return m_launchManager; }
  // The lock of the screens' controls and the error text.
  Tarnwick::Lock::Mutex& lock() const TW_RETURN_CAPABILITY(m_lock.mutex) { return m_lock.mutex; }

  // The action names bound, by their FNV-1a hashes.
  static constexpr uint32_t kActionInstall = 0x8463E1A0;           // "install"
  static constexpr uint32_t kActionContinueInstall = 0x33A0A8F4;   // "continue_install"
  static constexpr uint32_t kActionExit = 0xCDED1A85;              // "exit"
  static constexpr uint32_t kActionMinimize = 0x9F57303D;          // "minimize"
  static constexpr uint32_t kActionDrag = 0xB88C0D43;              // "drag"
  static constexpr uint32_t kActionErrorLink = 0xAA0612EF;         // "click_error_link"
  static constexpr uint32_t kActionChangeFolder = 0x0289EE37;      // the change-folder link
  static constexpr uint32_t kActionLearnMore = 0x2D62F444;         // "link_learn_more"
  static constexpr uint32_t kActionChangeFolderLink = 0xB9FD994F;  // "link_change_folder"

 private:
  void apply_state(UiState state);
  uint32_t now() const { return m_clock(); }

  std::unique_ptr<Bootstrapper::Bootstrap> m_worker;
  Bootstrapper::LaunchManager* m_launchManager;
  std::function<uint32_t()> m_clock;
  std::atomic<UiState> m_state{kStateStartup};
  std::atomic<UiState> m_requestedState{kStateStartup};
  std::atomic<ProgressZone> m_zone{kZoneCheckVersion};
  std::atomic<float> m_progress{0.0f};
  std::atomic<bool> m_quitRequested{false};
  std::atomic<int> m_errorCode{0};
  std::atomic<bool> m_zoneWaiting{false};
  std::atomic<bool> m_workerFinished{false};
  std::atomic<bool> m_stayInvisible{false};
  std::atomic<int32_t> m_referenceCount{0};
  std::atomic<bool> m_continuePressed{false};
  std::string m_stageMessage;  // main thread
  ui::Screen* m_currentScreen = nullptr;  // main thread
  uint32_t m_startTime;
  uint32_t m_quitTime = 0;

  mutable Tarnwick::Lock::RMutex m_lock;
  std::string m_errorText TW_GUARDED_BY(m_lock.mutex);
  std::string m_installFolderName TW_GUARDED_BY(m_lock.mutex);
  std::function<void()> m_deferredForm TW_GUARDED_BY(m_lock.mutex);

  mutable Tarnwick::Lock::RMutex m_screensLock;
  std::map<std::string, std::unique_ptr<ui::Screen>> m_screens TW_GUARDED_BY(m_screensLock.mutex);
};
