// setup-cli — the installer without its window.
//
//   setup-cli [--on STAGE=OUTCOME[,OUTCOME...]]... [--repair-fails]
//             [--process PATH] [-- INSTALLER OPTIONS...]
//
// Runs the real worker, launch manager, locator, log, failure policy and
// window controller over stage handlers that follow a script
// (ScriptedStages.h for the outcomes), printing each visit, the window's
// states, the analytics events and the error the run ends with. The
// installer options after "--" are the installer's own ("--vantdir=/tmp/x",
// "--error=16"); `--process` names the application the run pretends to be
// (its name decides the mode: a name with "setup" is a setup run).
//
// Built into the setup application bundle (SETUP_CLI_BUNDLED) the program
// is that application run headless: the stages do the real work (extract
// and start the agent from the bundle's archive, install and launch the
// desktop client) and every argument is an installer option.
//
// In both forms the window answers its screens as a user would
// (HeadlessWindow.h), as the environment says: TARNWICK_HEADLESS_FOLDER
// picks the install's base folder, TARNWICK_HEADLESS_SHORTCUT=0 unticks the
// shortcut, TARNWICK_HEADLESS_INSTALL=0 never presses install. Ctrl-C (or
// SIGTERM) asks the window to quit, as its close box would. The bundled
// form's analytics events go to the collectors as well as to the output.
//
// Exit status: 0 when the run ended without an error, 3 when it showed
// one, 2 for a usage error.
#include "HeadlessWindow.h"
#include "ScriptedStages.h"

#include "BootstrapperAnalytics/LibraryOutlet.h"
#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Stages/InstallRoad.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/StdMutex.h"
#include "bundle/Bundle.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

namespace {

namespace B = Bootstrapper;

Tarnwick::Lock::StdMutex s_outputMutex;  // standard output's

// One line on standard output, whole, from any thread.
void Print(const std::string& line) {
  Tarnwick::Lock::StdGuard guard(s_outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lock-free, so the handler may set it.
std::atomic<bool> s_interrupted{false};
void OnInterrupt(int) { s_interrupted = true; }

// Prints every event in the order of its fields, and hands it on to the
// outlet that sends it, when there is one.
class PrintingOutlet : public B::AnalyticsOutlet {
 public:
  explicit PrintingOutlet(std::shared_ptr<B::AnalyticsOutlet> next = nullptr) : m_next(std::move(next)) {}

  void Send(const B::AnalyticsEvent& event) override {
    std::string line = "event " + (event.protocol.empty() ? std::string("pageview") : event.protocol);
    for (const B::AnalyticsField& field : event.fields) {
      line += " " + field.name + "=";
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        line += "\"" + *text + "\"";
      } else if (const auto* number = std::get_if<int32_t>(&field.value)) {
        line += std::to_string(*number);
      } else {
        line += std::get<bool>(field.value) ? "true" : "false";
      }
    }
    Print(line);
    if (m_next) m_next->Send(event);
  }
  void InitializeApplicationInfo(B::Locator* locator) override {
    if (m_next) m_next->InitializeApplicationInfo(locator);
  }
  void UpdateApplicationInfo(B::Locator* locator) override {
    Print("event identity updated (IGR)");
    if (m_next) m_next->UpdateApplicationInfo(locator);
  }

 private:
  std::shared_ptr<B::AnalyticsOutlet> m_next;
};

[[maybe_unused]] int Usage() {
  std::fputs("usage: setup-cli [--on STAGE=OUTCOME[,OUTCOME...]]... [--repair-fails] [--process PATH]\n"
             "                 [-- INSTALLER OPTIONS...]\n",
             stderr);
  return 2;
}

struct Run {
  B::LaunchManager::Environment environment;
  SetupCli::HeadlessWindow::Answers answers;
  bool road = false;
  SetupCli::StageScript script;
};

// The command line of setup-cli; false (after a message) for a usage error.
[[maybe_unused]] bool ReadCommandLine(int argc, char** argv, Run& run) {
  run.environment.arguments.push_back(argv[0]);
  run.environment.processPath = Platform::Bundle::MainExecutablePath();
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "--on" && i + 1 < argc) {
      if (!SetupCli::AddScriptLine(argv[++i], run.script)) {
        std::fprintf(stderr, "setup-cli: not a stage script: %s\n", argv[i]);
        return false;
      }
    } else if (argument == "--repair-fails") {
      run.script.repairSucceeds = false;
    } else if (argument == "--process" && i + 1 < argc) {
      run.environment.processPath = argv[++i];
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) run.environment.arguments.push_back(argv[i]);
  return true;
}

// The setup application run headless: this process's own command line.
[[maybe_unused]] void ReadBundledRun(Run& run) {
  run.environment = B::LaunchManager::Environment::OfThisProcess();
  run.road = true;
}

// The user's answers to the screens.
void ReadAnswers(Run& run) {
  if (const char* folder = std::getenv("TARNWICK_HEADLESS_FOLDER")) run.answers.folder = folder;
  if (const char* shortcut = std::getenv("TARNWICK_HEADLESS_SHORTCUT")) run.answers.shortcut = std::strcmp(shortcut, "0") != 0;
  if (const char* install = std::getenv("TARNWICK_HEADLESS_INSTALL")) run.answers.install = std::strcmp(install, "0") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
#ifdef SETUP_CLI_BUNDLED
  (void)argc;
  (void)argv;
  ReadBundledRun(run);
#else
  if (!ReadCommandLine(argc, argv, run)) return Usage();
#endif
  ReadAnswers(run);

  std::signal(SIGINT, &OnInterrupt);
  std::signal(SIGTERM, &OnInterrupt);
#ifdef SETUP_CLI_BUNDLED
  // The application's events go to the collectors as well.
  auto outlet = std::make_shared<PrintingOutlet>(std::make_shared<B::LibraryOutlet>());
#else
  auto outlet = std::make_shared<PrintingOutlet>();
#endif
  B::LaunchManager* launch = B::LaunchManager::CreateLaunchManager(run.environment, outlet);
  Print("mode " + std::to_string(launch->m_mode) + ", service folder " + launch->locator().m_serviceFolder);

  auto* window = new SetupCli::HeadlessWindow(launch, &Print, run.answers);
  window->AddRef();
  window->StartBootstrapper(launch, run.road ? B::InstallRoad::Factory()
                                             : SetupCli::ScriptedStages::Factory(run.script, nullptr, &Print));
  bool quitSent = false;
  while (!window->done()) {
    // Nobody reads the error screen of a headless run: once the worker is
    // done and the error shown, the run quits as a user would.
    const bool errorShown = window->get_state() == GuiController::kStateError && window->worker_finished();
    if ((s_interrupted || errorShown) && !quitSent) {
      quitSent = true;
      Print(s_interrupted ? "quit requested" : "quit after the error");
      window->quit();
    }
    window->Turn();
    Tarnwick::Process::Sleep(1);
  }
  window->StopBootstrapper();

  const int code = window->get_error_code();
  if (code != 0) {
    Print("finished with error " + std::to_string(code) + " " + B::Error::Row(code).codeText + ": " +
          window->get_error_text());
  } else {
    Print("finished without error");
  }
  Print("log " + launch->utilManager().logPath());
  window->Release();
  launch->Release();
  return code != 0 ? 3 : 0;
}
