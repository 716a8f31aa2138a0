// setup-cli — the installer's stage machine without its window.
//
//   setup-cli [--on STAGE=OUTCOME[,OUTCOME...]]... [--repair-fails]
//             [--process PATH] [-- INSTALLER OPTIONS...]
//
// Runs the real worker, launch manager, locator, log, failure policy and
// window controller over scripted stage handlers (see ScriptedStages.h for
// the outcomes), printing every stage as it runs, the window's states, the
// analytics events and the error the run ends with. The installer options
// after "--" are the installer's own ("--vantdir=/tmp/x", "--error=16");
// `--process` names the application the run pretends to be (its name
// decides the mode: a name with "setup" is a setup run). Ctrl-C asks the
// window to quit, as its close box would.
//
// Exit status: 0 when the run ended without an error, 3 when it showed
// one, 2 for a usage error.
#include "ScriptedStages.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Tarnwick/Process.h"
#include "bundle/Bundle.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <variant>

namespace {

namespace B = Bootstrapper;

std::mutex s_outputMutex;

// One line on standard output, whole, from any thread.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(s_outputMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lock-free, so the handler may set it.
std::atomic<bool> s_interrupted{false};
void OnInterrupt(int) { s_interrupted = true; }

// Prints every event in the order of its fields.
class PrintingOutlet : public B::AnalyticsOutlet {
 public:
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
  }
  void InitializeApplicationInfo(B::Locator*) override {}
  void UpdateApplicationInfo(B::Locator*) override { Print("event identity updated (IGR)"); }
};

// The window controller with a window that prints what it would show.
class HeadlessWindow : public GuiController {
 public:
  using GuiController::GuiController;
  ~HeadlessWindow() override { StopBootstrapper(); }

  bool done() const { return m_done; }

  void display() override { Print(std::string("window: ") + get_state_string(get_state())); }
  bool show_select_folder_ui(std::string&, const std::string&) override { return false; }
  void update_progress() override {}
  void update_error() override {
    const int code = get_error_code();
    if (code == m_shownError) return;
    m_shownError = code;
    Print("window: error " + std::to_string(code) + " " + B::Error::Row(code).codeText + ": " + get_error_text());
  }
  void update_screen() override {}
  void shutdown() override { m_done = true; }
  void exit() override { quit(); }
  void move(float, float) override {}
  void minimize() override {}
  std::unique_ptr<ui::Screen> load_screen(const std::string& name) override {
    return std::make_unique<ui::Screen>(name);
  }

 private:
  bool m_done = false;
  int m_shownError = -1;
};

int Usage() {
  std::fputs("usage: setup-cli [--on STAGE=OUTCOME[,OUTCOME...]]... [--repair-fails] [--process PATH]"
             " [-- INSTALLER OPTIONS...]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SetupCli::StageScript script;
  B::LaunchManager::Environment environment;
  environment.arguments.push_back(argv[0]);
  environment.processPath = Platform::Bundle::MainExecutablePath();
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "--on" && i + 1 < argc) {
      if (!SetupCli::AddScriptLine(argv[++i], script)) {
        std::fprintf(stderr, "setup-cli: not a stage script: %s\n", argv[i]);
        return Usage();
      }
    } else if (argument == "--repair-fails") {
      script.repairSucceeds = false;
    } else if (argument == "--process" && i + 1 < argc) {
      environment.processPath = argv[++i];
    } else {
      return Usage();
    }
  }
  for (; i < argc; ++i) environment.arguments.push_back(argv[i]);

  std::signal(SIGINT, &OnInterrupt);
  B::LaunchManager* launch =
      B::LaunchManager::CreateLaunchManager(environment, std::make_shared<PrintingOutlet>());
  Print("mode " + std::to_string(launch->m_mode) + ", service folder " + launch->locator().m_serviceFolder);

  auto* window = new HeadlessWindow(launch);
  window->AddRef();
  window->StartBootstrapper(launch, SetupCli::ScriptedStages::Factory(script, nullptr, &Print));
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
    window->tick();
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
