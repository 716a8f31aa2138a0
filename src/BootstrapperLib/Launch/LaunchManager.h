// Bootstrapper::LaunchManager — the settings of one run of the installer.
//
// It holds the options of the command line and of the control file, the
// mode (launcher, setup or migration), the language, and the objects every
// other part reaches through it: the locator, the utility manager (log and
// events) and the analytics outlet. It builds the command line of a new
// instance of the installer and starts it, tells whether a migration run
// has something to migrate, and sends the session events.
//
// An elevated instance ("--elevated") trusts nothing from the unprivileged
// side that started it: it reads no control file and keeps, of its command
// line, only "--elevated" and the session, migrate and tome options, each
// checked against what it derives itself (a session is a decimal hash; a
// tome path must be the tome beside this application; a migration path must
// be the personality's game install folder). Every other option is dropped.
//
// Lifetime: reference-counted (atomically: the delegate, the window
// controller and the worker share it); created with one reference.
// Threads: made and initialised on the main thread; during the run the
// worker reads its fields and changes the options map (restart stage) while
// the main thread reads only the mode and the language.
#pragma once

#include "BootstrapperLib/Launch/CommandLine.h"
#include "Tarnwick/String.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

class AnalyticsOutlet;
class Locator;
class UtilManager;

class LaunchManager {
 public:
  enum Mode : int32_t { kModeLauncher = 0, kModeSetup = 1, kModeMigration = 2 };

  // What the process was started with: its arguments (the program first)
  // and its application bundle.
  struct Environment {
    std::vector<std::string> arguments;
    std::string processPath;
    static Environment OfThisProcess();
  };

  // Constructs one for this process and initialises it; the caller owns
  // the reference. Events go to the outlet (null: a recording one).
  static LaunchManager* CreateLaunchManager(std::shared_ptr<AnalyticsOutlet> outlet = nullptr);
  static LaunchManager* CreateLaunchManager(const Environment& environment, std::shared_ptr<AnalyticsOutlet> outlet);

  LaunchManager(Environment environment, std::shared_ptr<AnalyticsOutlet> outlet);
  virtual ~LaunchManager();
  LaunchManager(const LaunchManager&) = delete;
  LaunchManager& operator=(const LaunchManager&) = delete;

  virtual uint32_t AddRef();
  // Deletes the object when the count reaches 0.
  virtual uint32_t Release();

  // Options (command line, then the control file unless spawned or
  // elevated), the locator, the mode, the language, the crash handler.
  void Initialize();
  void ProcessOptions();
  void DetermineMode();

  // The "--lang" option when given, else the locator's locale.
  std::string GetDisplayLang() const;
  std::string GetLogFilePath();
  std::string GetUpdatePid() const { return m_updatePid; }
  // The pass-through options in key order: "key" or "key=value".
  std::vector<std::string> GetUnknownCommandlineParameter() const;
  // Adds the option with the value when `add` is set and no key of the
  // option is present yet.
  void SetCommandlineParameter(commandLineOptionEnum option, const std::string& value, bool add);
  // Removes every key that selects the option.
  void ClearCommandlineParameter(commandLineOptionEnum option);
  // The command line of a new instance: each option once, in key order,
  // values in double quotes.
  void FormatArguments(std::vector<Tarnwick::string>& arguments);
  void AppendParameter(std::vector<Tarnwick::string>& arguments, const std::string& key, const std::string& value);
  // Starts the program (an application bundle) with this instance's
  // options, elevated when asked; "--elevated" is among them exactly when
  // elevating. True when it was started.
  bool spawnBootstrapper(const std::string& program, bool elevate);
  // Migration mode only: whether there is nothing to migrate. Finding the
  // migration path may set the region and write "Launcher.db" there.
  bool IsMigrationPathMissing();
  // The session event of a step ("setup-start", "launcher-stop", ...).
  void SendSessionAnalytics(const std::string& step);

  Locator& locator() { return *m_locator; }
  const Locator& locator() const { return *m_locator; }
  UtilManager& utilManager() { return *m_utilManager; }
  AnalyticsOutlet& analytics() { return *m_analytics; }
  const Environment& environment() const { return m_environment; }

  // The settings, as the options set them.
  bool m_debug = false;
  bool m_spawned = false;
  bool m_elevated = false;
  bool m_fixPermissions = false;
  bool m_forceUpdate = false;
  int32_t m_errorCode = 0;
  int32_t m_crashDelay = 0;
  std::string m_selfUpdateURL;
  int32_t m_latestVersion = 0;
  int32_t m_transport = 0;
  std::string m_language;
  std::string m_session;
  OptionsMap m_options;             // every option, by key as written
  OptionsMap m_passThroughOptions;  // for the desktop client
  int32_t m_mode = kModeLauncher;
  std::string m_updatePid;

 private:
  void KeepOnlyTrustedElevatedOptions();

  Environment m_environment;
  std::unique_ptr<Locator> m_locator;
  std::unique_ptr<UtilManager> m_utilManager;
  std::shared_ptr<AnalyticsOutlet> m_analytics;
  std::atomic<uint32_t> m_referenceCount{1};
};

}  // namespace Bootstrapper
