// The launch manager: options, mode, the new instance's command line.
#include "BootstrapperLib/Launch/LaunchManager.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Platform/PlatformUtils.h"
#include "CrashHandler/InstallerCrashHandler.h"
#include "Localization/Localization.h"
#include "Numeric/Numeric.h"
#include "Personality/Personality.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"
#include "Version/FileVersion.h"

#include <cctype>

namespace Bootstrapper {
namespace {

// Turns the options of one run into settings and back into arguments for a new instance.
// Initialize fills m_options from the arguments, filters it when elevated, and lets ProcessOptions
// write the values to this object and the locator; only then are the locator's paths, the mode,
// the region, the log and the display language set up, each step using the earlier ones.
// spawnBootstrapper later edits the same map and formats it for the child process. The remaining
// methods serve a migration run and report session steps.
bool IsDecimal(const std::string& text) {
  // An empty text would pass the loop below, which would find no character to refuse.
  if (text.empty() || text.size() > 20) return false;
  // The cast matters because isdigit is undefined for negative char values.
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

LaunchManager::Environment LaunchManager::Environment::OfThisProcess() {
  Environment environment;
  Tarnwick::Process::Arguments arguments;
  // Copied into strings, so the environment does not depend on the local Arguments object.
  environment.arguments.assign(arguments.Argv(), arguments.Argv() + arguments.Argc());
  char path[Tarnwick::Process::kPathSize] = "";
  if (Tarnwick::Process::GetProcessPath(path, sizeof path)) environment.processPath = path;
  return environment;
}

LaunchManager* LaunchManager::CreateLaunchManager(std::shared_ptr<AnalyticsOutlet> outlet) {
  return CreateLaunchManager(Environment::OfThisProcess(), std::move(outlet));
}

LaunchManager* LaunchManager::CreateLaunchManager(const Environment& environment,
                                                  std::shared_ptr<AnalyticsOutlet> outlet) {
  // The new object starts with a count of 1, which belongs to the caller and is given back through
  // Release.
  auto* manager = new LaunchManager(environment, std::move(outlet));
  manager->Initialize();
  return manager;
}

// The locator reads m_environment and not the parameter, which has been moved from by then; this
// works because m_environment is declared before m_locator. A recording outlet replaces a null
// one, so m_analytics can be dereferenced without a check.
LaunchManager::LaunchManager(Environment environment, std::shared_ptr<AnalyticsOutlet> outlet)
    : m_environment(std::move(environment)),
      m_locator(std::make_unique<Locator>(m_environment.processPath)),
      m_utilManager(std::make_unique<UtilManager>()),
      m_analytics(outlet ? std::move(outlet) : std::make_shared<RecordingOutlet>()) {}

// Left to the implicit order, the reverse of declaration, the hold on the outlet would be dropped
// before the utility manager, which got a raw pointer to it in Initialize.
LaunchManager::~LaunchManager() {
  // The log closes before the locator's archive.
  m_utilManager.reset();
  m_locator.reset();
}

uint32_t LaunchManager::AddRef() { return ++m_referenceCount; }

uint32_t LaunchManager::Release() {
  // The count is kept in a local because the object is gone after the delete. The atomic decrement
  // lets just one caller see 0.
  const uint32_t left = --m_referenceCount;
  if (left == 0) delete this;
  return left;
}

void LaunchManager::Initialize() {
  std::vector<const char*> argv;
  // The pointers refer to strings owned by m_environment, which does not change during the call.
  for (const std::string& argument : m_environment.arguments) argv.push_back(argument.c_str());
  FillArgVectorFromCommandLine(m_options, static_cast<int>(argv.size()), argv.data());
  bool elevated = false;
  // Looked up in the raw map, because m_elevated is set only by ProcessOptions, and the filter
  // must run before any option takes effect.
  for (const auto& [key, value] : m_options) elevated = elevated || FindOption(key) == kOptionElevated;
  if (elevated) KeepOnlyTrustedElevatedOptions();
  ProcessOptions();
  if (!m_spawned && !m_elevated) {
    FillArgVectorFromControlFile(m_options, m_environment.processPath);
    // Runs over the merged map, so the command line's options are applied a second time; that is
    // harmless, as each case only assigns.
    ProcessOptions();
  }

  // Needs the options applied first: the locator derives just those folders that no option has
  // given.
  m_locator->Initialize();
  DetermineMode();
  if (m_locator->IsMigrationSetupMode()) {
    // "--game" is not in the option table, so it is looked up by its exact spelling. The last four
    // characters become the locale, the final two in upper case: "abc_dede" gives "deDE". Shorter
    // values are ignored.
    const auto game = m_options.find("--game");
    if (game != m_options.end() && game->second.size() >= 4) {
      std::string locale = game->second.substr(game->second.size() - 4);
      locale[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(locale[2])));
      locale[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(locale[3])));
      m_locator->SetRegion(locale);
    }
  }
  m_utilManager->Initialize(m_locator.get(), m_mode != kModeLauncher, m_analytics.get());
  // Comes after the region is set, since the display language falls back to the locator's locale.
  Localization::SetActiveTable(GetDisplayLang().c_str());
  InitializeCrashHandler(m_locator->m_agentFolder);
  if (m_crashDelay > 0) m_utilManager->makeCrashAfter(m_crashDelay);
}

// Rebuilds m_options from the entries that pass their check. Entries start as refused, so an
// option newly added to the table is dropped here until it gets a case of its own. The locator's
// process folder is already known, as its constructor sets it.
void LaunchManager::KeepOnlyTrustedElevatedOptions() {
  // What this instance derives itself, to check the handed-over paths
  // against: the tome beside this application and the game's install folder.
  const std::string& folder = m_locator->m_processFolder;
  // Prefers the .KVLE name and falls back to .KVL without testing that it exists; the tome case
  // below tests the file itself.
  std::string tome = JoinPaths(folder, "Installer Tome 1.KVLE");
  if (!Tarnwick::File::IsFile(tome.c_str())) tome = JoinPaths(folder, "Installer Tome 1.KVL");
  const std::string gameInstallPath = Personality::GetGameInstallPath();

  OptionsMap kept;
  for (const auto& [key, value] : m_options) {
    bool trusted = false;
    switch (FindOption(key)) {
      case kOptionElevated:
        trusted = true;
        break;
      case kOptionSession:
        trusted = IsDecimal(value);
        break;
      case kOptionTomePath:
        trusted = value == tome && Tarnwick::File::IsFile(value.c_str());
        break;
      case kOptionMigrate:
        // Without the test for empty, a bare "--migrate" would equal an unknown install path and
        // be kept.
        trusted = !gameInstallPath.empty() && value == gameInstallPath;
        break;
      default:
        break;
    }
    if (trusted) kept.emplace(key, value);
  }
  m_options.swap(kept);
}

// Applies the options in key order, so when two keys select the same entry the later one in the
// map wins. A field whose option is absent keeps its value.
void LaunchManager::ProcessOptions() {
  Locator& locator = *m_locator;
  for (const auto& [key, value] : m_options) {
    switch (FindOption(key)) {
      case kOptionAgentDir:
        locator.m_agentFolder = value;
        // The flag stops ResolveConfigurationPaths from replacing the folder with its default; the
        // other "Given" flags work alike.
        locator.m_agentFolderGiven = true;
        break;
      case kOptionVantDir:
        locator.m_serviceFolder = value;
        locator.m_serviceFolderGiven = true;
        break;
      case kOptionClientDir:
        locator.SetClientDir(value);
        locator.m_clientFolderGiven = true;
        break;
      case kOptionDebug:
        m_debug = true;
        break;
      case kOptionPatchURL:
        locator.m_patchURL = value;
        locator.m_patchURLGiven = true;
        break;
      case kOptionSetupDir:
        locator.m_setupFolder = value;
        locator.m_setupFolderGiven = true;
        break;
      case kOptionSpawned:
        m_spawned = true;
        break;
      case kOptionTomePath:
        locator.m_tomePath = value;
        break;
      // Recognised but without effect, so it is not passed on to the client as an unknown option.
      case kOptionAgentURL:
        break;
      case kOptionProcessPath:
        locator.SetOriginalProcessPath(value);
        // A process path implies a spawned instance, so Initialize skips the control file for it.
        m_spawned = true;
        break;
      case kOptionElevated:
        m_elevated = true;
        break;
      case kOptionError:
        m_errorCode = Numeric::StringToInt(value);
        break;
      case kOptionMfilURL:
        m_selfUpdateURL = value;
        break;
      case kOptionLatestVersion:
        m_latestVersion = Numeric::StringToInt(value);
        break;
      case kOptionFixPermissions:
        m_fixPermissions = true;
        break;
      case kOptionForceUpdate:
        m_forceUpdate = true;
        break;
      case kOptionMigrate:
        m_passThroughOptions[key] = value;
        break;
      case kOptionTransport:
        m_transport = Numeric::StringToInt(value);
        break;
      case kOptionLang:
        m_language = value;
        break;
      case kOptionUpdatePid:
        m_updatePid = value;
        break;
      case kOptionCrashDelay:
        // In lower case "--crashdelay" sorts before "--error", so an error code given as well
        // replaces this one.
        m_errorCode = kErrorGeneric;
        m_crashDelay = Numeric::StringToInt(value);
        break;
      case kOptionSession:
        m_session = value;
        // Kept for this run and also handed on to the client.
        m_passThroughOptions[key] = value;
        break;
      case kOptionInvalid:
      case kOptionCount:
        m_passThroughOptions[key] = value;
        break;
    }
  }
}

void LaunchManager::DetermineMode() {
  std::string name = m_locator->GetCurrentProcessNameWithoutExtension();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find("setup") != std::string::npos || m_locator->IsMigrationSetupMode()) {
    // The name decides: "Foo Setup" is setup and "Foo Setup Migration" is migration, while "Foo
    // Migration" has neither "setup" nor the launcher's name and stays in launcher mode. The space
    // before "migration" is part of the match.
    m_mode = name.find(" migration") != std::string::npos ? kModeMigration : kModeSetup;
  } else {
    m_mode = kModeLauncher;
  }
}

std::string LaunchManager::GetDisplayLang() const {
  return !m_language.empty() ? m_language : m_locator->GetLocale();
}

std::string LaunchManager::GetLogFilePath() { return m_locator->GetLogFilePath(false); }

std::vector<std::string> LaunchManager::GetUnknownCommandlineParameter() const {
  std::vector<std::string> parameters;
  for (const auto& [key, value] : m_passThroughOptions) {
    std::string parameter = key;
    // Unlike AppendParameter, this adds no quotes: "--session=42".
    if (!value.empty()) parameter += "=" + value;
    parameters.push_back(std::move(parameter));
  }
  return parameters;
}

void LaunchManager::SetCommandlineParameter(commandLineOptionEnum option, const std::string& value, bool add) {
  if (!add || option <= kOptionInvalid || option >= kOptionCount) return;
  for (const auto& [key, ignored] : m_options)
    if (FindOption(key) == option) return;
  m_options.emplace(cmdLineOptionStrings[option], value);
}

void LaunchManager::ClearCommandlineParameter(commandLineOptionEnum option) {
  for (auto it = m_options.begin(); it != m_options.end();)
    it = FindOption(it->first) == option ? m_options.erase(it) : std::next(it);
}

void LaunchManager::FormatArguments(std::vector<Tarnwick::string>& arguments) {
  for (const auto& [key, value] : m_options) AppendParameter(arguments, key, value);
}

void LaunchManager::AppendParameter(std::vector<Tarnwick::string>& arguments, const std::string& key,
                                    const std::string& value) {
  const std::string trimmedKey = trim(key), trimmedValue = trim(value);
  if (trimmedKey.empty()) return;
  std::string argument = trimmedKey;
  // The receiving instance strips these quotes again in SetArgument, so a value with inner spaces
  // arrives whole: deDE travels as --lang="deDE".
  if (!trimmedValue.empty()) argument += "=\"" + trimmedValue + "\"";
  // An argument holding a line break would reach an elevated instance as
  // two arguments.
  if (argument.find_first_of("\r\n") != std::string::npos) {
    m_utilManager->logFormatReport("\tdropped an option holding a line break: %s\n", trimmedKey.c_str());
    return;
  }
  m_utilManager->logFormatReport("\t%s\n", argument.c_str());
  arguments.emplace_back(argument.c_str());
}

bool LaunchManager::spawnBootstrapper(const std::string& program, bool elevate) {
  // The map is edited before it is formatted and stays that way after the call, so a second call
  // without elevation has to remove the key again.
  if (elevate) {
    SetCommandlineParameter(kOptionElevated, "", true);
  } else {
    ClearCommandlineParameter(kOptionElevated);
  }
  m_utilManager->logReport("Spawning elevated Setup with arguments: \n");
  Tarnwick::Process::LaunchParms parameters;
  FormatArguments(parameters.args);
  if (elevate) parameters.privileges = Tarnwick::Process::kPrivilegesElevated;
  return Tarnwick::Process::LaunchChildProcess(program.c_str(), &parameters, nullptr);
}

bool LaunchManager::IsMigrationPathMissing() {
  if (m_mode != kModeMigration) return false;
  Locator& locator = *m_locator;
  // The path is looked up once and kept in the locator for later calls.
  if (locator.m_migrationPath.empty()) {
    const std::string path = Personality::GetGameInstallPath();
    if (path.empty()) return true;
    locator.m_migrationPath = path;
  }
  const std::string region = Personality::GetRegionInformation(locator.m_migrationPath, m_utilManager.get());
  // A region text holding "xxXX" is not used: the locale, the text table and the file stay as they
  // are, and the path still counts as found.
  if (region.find("xxXX") == std::string::npos) {
    locator.SetRegion(region);
    // Must follow SetRegion: the paths are derived again from a game UID that may contain the
    // locale, and the locale just set survives the reset. The text table is then chosen anew for
    // the same reason.
    locator.Initialize();
    Localization::SetActiveTable(GetDisplayLang().c_str());
    const std::string file = JoinPaths(locator.m_migrationPath, "Launcher.db");
    Tarnwick::File::StreamRecord* record = nullptr;
    // A failed open is passed over and does not alter the result.
    if (Tarnwick::File::Open(file.c_str(), Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenCreateTruncate, record)) {
      Tarnwick::File::Write(record, region.data(), static_cast<int32_t>(region.size()));
      Tarnwick::File::Close(record);
    }
  }
  return false;
}

void LaunchManager::SendSessionAnalytics(const std::string& step) {
  char uuid[64];
  PlatformUtils::GetUserUUID(uuid, sizeof uuid);
  AnalyticsEvent event;
  event.sinks = {"GA", "BI"};
  event.protocol = "BootstrapperSession";
  event.fields = {
      {"pageview", "/" + step + "/"},
      {"step", step},
      {"uuid", std::string(uuid)},
      {"game_uid", Personality::IsClientPersonality() ? Personality::GetGameUIDPrefix()
                                                      : Personality::GetGameProductCode()},
      {"game_locale", m_locator->GetLocale()},
      {"bootstrapper_version", Version::GetAppVersion()[3]},
      {"is_igr_mode", m_locator->m_igr},
  };
  m_analytics->Send(event);
  m_utilManager->setStep(step);
}

}  // namespace Bootstrapper
