// The installer's window: a whole screen drawn headless against one paint
// of its background picture, and the CPU the window takes over 10 s when
// nothing happens against a bare GTK window with the same 1 ms timer (both
// under an Xvfb of the benchmark's own).
#include "Display.h"
#include "Localization/Localization.h"
#include "UI/Controls.h"
#include "UI/ScreenLoader.h"
#include "canvas/CairoCanvas.h"
#include "canvas/Resources.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr int kWidth = 500, kHeight = 350;

// A screen of the bundle with the texts the controller would set.
std::unique_ptr<ui::Screen> FilledScreen(const std::string& name) {
  Bootstrapper::Localization::SetActiveTable("English");
  platform::SetResourceFolder(WINDOW_RESOURCES);
  auto screen = ui::LoadScreen(name);
  if (auto* location = screen->GetById<ui::Status>("vant_install_location")) {
    location->text = "/Users/player/Applications/Vantor";
  }
  if (auto* space = screen->GetById<ui::Status>("vant_install_space")) {
    space->text = "1.25 GB Required, 52.3 GB Available";
  }
  if (auto* button = screen->GetById<ui::Button>("install_button")) button->state = ui::Button::kUp;
  if (auto* bar = screen->GetById<ui::Progress>("bootstrap_progress")) bar->percent = 0.4;
  return screen;
}

void HeadlessRender_ours(benchmark::State& state, const char* name) {
  const auto screen = FilledScreen(name);
  platform::ImageCanvas canvas(kWidth, kHeight);
  for (auto _ : state) {
    ui::Render(canvas, *screen);
    benchmark::DoNotOptimize(canvas.At(0, 0));
  }
}

void HeadlessRender_ref(benchmark::State& state, const char*) {
  cairo_surface_t* background =
      cairo_image_surface_create_from_png((std::string(WINDOW_RESOURCES) + "/background.png").c_str());
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cairo = cairo_create(target);
  for (auto _ : state) {
    cairo_set_source_surface(cairo, background, 0, 0);
    cairo_paint(cairo);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target)[0]);
  }
  cairo_destroy(cairo);
  cairo_surface_destroy(target);
  cairo_surface_destroy(background);
}

// ---- Idle CPU ------------------------------------------------------------

constexpr int kIdleSeconds = 10;

// The CPU seconds (user and system) of a /proc stat file: the 12th and
// 13th fields after the command's closing parenthesis.
double CpuSecondsOf(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the process has used: in all, and on its threads of that name (the
// kernel keeps 15 characters of a name).
struct CpuUse {
  double all = 0, named = 0;
};

CpuUse CpuOf(pid_t pid, const std::string& threadName) {
  const std::string process = "/proc/" + std::to_string(pid);
  CpuUse use{CpuSecondsOf(process + "/stat"), 0};
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(process + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!threadName.empty() && name == threadName.substr(0, 15)) use.named += CpuSecondsOf(task.path() / "stat");
  }
  return use;
}

// Starts the program on its own X server, waits until `ready` holds, then
// reports the CPU the window used over the idle time as the iteration's
// time: the whole process but its thread named `worker` (the installer's
// worker waiting for the user, which is not the window), whose share
// is a counter of its own.
template <class Ready>
void MeasureIdle(benchmark::State& state, const std::vector<std::string>& arguments,
                 std::vector<std::string> environment, const std::string& worker, Ready ready) {
  WindowTest::XvfbServer server;
  if (server.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  environment.push_back("DISPLAY=" + server.display());
  for (auto _ : state) {
    const pid_t pid = WindowTest::StartProgram(arguments, environment);
    if (pid <= 0 || !WindowTest::Within(60, ready)) {
      state.SkipWithError("the window did not come up");
      if (pid > 0) kill(pid, SIGKILL);
      break;
    }
    const CpuUse before = CpuOf(pid, worker);
    const auto start = std::chrono::steady_clock::now();
    WindowTest::Within(kIdleSeconds, [&] { return std::chrono::steady_clock::now() - start >= std::chrono::seconds(kIdleSeconds); });
    const CpuUse after = CpuOf(pid, worker);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const double window = (after.all - after.named) - (before.all - before.named);
    state.SetIterationTime(window);
    state.counters["window_cpu_percent"] = 100.0 * window / kIdleSeconds;
    state.counters["worker_cpu_percent"] = 100.0 * (after.named - before.named) / kIdleSeconds;
  }
}

std::vector<std::string> QuietToolkit(const std::string& home) {
  return {"HOME=" + home, "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "LANG=C.UTF-8",
          "PATH=/usr/bin:/bin"};
}

bool Visible(const std::string& title) {
  std::string found;
  return WindowTest::RunTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &found) == 0;
}

void IdleWindow_ours(benchmark::State& state) {
  const std::string scratch = std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch + "/home");
  auto environment = QuietToolkit(scratch + "/home");
  environment.push_back("TARNWICK_STAGE_PACE=0");
  environment.push_back("TARNWICK_FRAME_DUMP=" + scratch + "/frames");
  environment.push_back("TARNWICK_INSTALL_FOLDER=" + scratch + "/Applications");
  // Idle on the landing screen: the window waits for the user's choice.
  // (Without pauses the form comes before the bootstrap screen would.)
  MeasureIdle(state, {SETUP_APPLICATION, "--vantdir=" + scratch + "/vant"}, environment, "Setup Worker Thread",
              [&] { return std::filesystem::exists(scratch + "/frames/01-landing.png"); });
  std::filesystem::remove_all(scratch);
}

void IdleWindow_ref(benchmark::State& state) {
  const std::string scratch = std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  MeasureIdle(state, {BARE_WINDOW, std::string(WINDOW_RESOURCES) + "/background.png"}, QuietToolkit(scratch), "",
              [] { return Visible("bare window"); });
  std::filesystem::remove_all(scratch);
}

}  // namespace

BENCHMARK_CAPTURE(HeadlessRender_ours, splash, "splash")->Name("HeadlessRender/ours/splash");
BENCHMARK_CAPTURE(HeadlessRender_ref, splash, "splash")->Name("HeadlessRender/ref/splash");
BENCHMARK_CAPTURE(HeadlessRender_ours, bootstrap, "bootstrap")->Name("HeadlessRender/ours/bootstrap");
BENCHMARK_CAPTURE(HeadlessRender_ref, bootstrap, "bootstrap")->Name("HeadlessRender/ref/bootstrap");
BENCHMARK(IdleWindow_ours)->Name("IdleWindow/ours/10s")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IdleWindow_ref)->Name("IdleWindow/ref/10s")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
