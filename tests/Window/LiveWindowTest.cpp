// The setup application in a real window on an X server of the test's own:
// a run goes from the bootstrap screen to the landing screen, a click on
// the install button starts the install, its progress shows and the
// window closes at the end; a run that fails shows the error screen with
// its text and help link, and Return ends it. Each state is checked on a
// screenshot of the window, by the colours at the controls' places.
//
// The test sets the stage pace, so the application runs its scripted
// stand-in road (stages with an install form) and needs no update agent.
#include "Display.h"
#include "Pictures.h"
#include "Support/Files.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using WindowTest::Ember;
using WindowTest::RunTool;

// Points of the 500 x 350 screens, y up from their bottom-left corner.
struct Spot {
  int x, y;
};
constexpr int kHeight = 350;
constexpr Spot kFlame{250, 226}, kBarStart{53, 75}, kBackground{30, 200}, kBelowTitleBar{250, 290};
constexpr Spot kInstallButton{250, 63}, kInstallButtonEdge{172, 74}, kErrorSign{52, 252}, kCloseButton{172, 66};

class LiveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WindowTest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";
    m_server = std::make_unique<WindowTest::XvfbServer>();
    ASSERT_FALSE(m_server->display().empty()) << "Xvfb did not start";
    // The X tools the test runs go to this server.
    setenv("DISPLAY", m_server->display().c_str(), 1);
    std::filesystem::create_directories(m_dir / "home");
  }
  void TearDown() override {
    if (m_pid > 0 && !m_exit) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  // Starts the application with the options and its own home, frame dump
  // and pace.
  void Launch(std::vector<std::string> options) {
    std::vector<std::string> arguments{SETUP_APPLICATION, "--vantdir=" + (m_dir / "vant")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<std::string> environment{
        "DISPLAY=" + m_server->display(), "HOME=" + (m_dir / "home"), "LANG=C.UTF-8",
        "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GIO_USE_VFS=local",
        "TARNWICK_FRAME_DUMP=" + (m_dir / "frames"), "TARNWICK_STAGE_PACE=1200",
        "TARNWICK_INSTALL_FOLDER=" + (m_dir / "Applications"),
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    m_pid = WindowTest::StartProgram(arguments, environment);
    ASSERT_GT(m_pid, 0);
  }

  // The shown window, and where its top-left corner is on the X screen.
  bool FindWindow() {
    return TestSupport::Eventually(60, [&] {
      std::string found, info;
      if (RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Emberfall Setup$"}, &found) != 0) return false;
      m_window = found.substr(0, found.find('\n'));
      if (RunTool({"xwininfo", "-id", m_window}, &info) != 0) return false;
      const auto number = [&](const std::string& label) {
        const size_t at = info.find(label);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
      };
      m_left = number("Absolute upper-left X:");
      m_top = number("Absolute upper-left Y:");
      return number("Width:") == 500 && number("Height:") == kHeight;
    });
  }

  // Whether the frame of the state ("02-landing") has been drawn.
  bool Reached(const std::string& frame) {
    return TestSupport::Eventually(60, [&] { return std::filesystem::exists(m_dir / ("frames/" + frame + ".png")); });
  }

  // A screenshot of the window, as the X server shows it.
  std::string Screenshot(const std::string& name) {
    const std::string path = m_dir / (name + ".png");
    EXPECT_EQ(RunTool({"import", "-window", m_window, path}), 0);
    return path;
  }

  // Screenshots until one shows the screen the predicate recognises (the
  // frame was drawn before the X server shows it); the last one taken.
  template <class Shows>
  std::string ScreenshotShowing(const std::string& name, Shows shows) {
    std::string shot;
    EXPECT_TRUE(TestSupport::Eventually(30, [&] { return shows(shot = Screenshot(name)); })) << name << " never showed";
    if (const char* keep = std::getenv("TARNWICK_KEEP_SCREENSHOTS")) {
      std::filesystem::copy_file(shot, std::string(keep) + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return shot;
  }

  static platform::Pixel At(const std::string& shot, Spot spot) {
    return WindowTest::PngPixels(shot).At(spot.x, kHeight - 1 - spot.y);
  }

  bool Xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    return RunTool(arguments) == 0;
  }

  // Moves the mouse to a point of the window.
  bool Point(Spot spot) {
    return Xdotool({"mousemove", std::to_string(m_left + spot.x), std::to_string(m_top + kHeight - 1 - spot.y)});
  }

  // The application's exit code once it has ended within the bound.
  std::optional<int> Ended() {
    TestSupport::Eventually(60, [&] { return (m_exit = WindowTest::ExitOf(m_pid)).has_value(); });
    return m_exit;
  }

  static std::string Describe(const platform::Pixel& p) {
    return std::to_string(p.red) + "," + std::to_string(p.green) + "," + std::to_string(p.blue);
  }

  TestSupport::TempDir m_dir;
  std::unique_ptr<WindowTest::XvfbServer> m_server;
  pid_t m_pid = -1;
  std::optional<int> m_exit;
  std::string m_window;
  int m_left = 0, m_top = 0;
};

TEST_F(LiveWindowTest, ARunGoesFromBootstrapToLandingToTheInstallAndCloses) {
  Launch({});
  ASSERT_TRUE(FindWindow());
  ASSERT_TRUE(Reached("01-bootstrap"));
  // Files the toolkit makes are not writable by others.
  std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
  std::string line;
  while (std::getline(status, line) && line.rfind("Umask:", 0) != 0) {
  }
  EXPECT_EQ(line, "Umask:\t0022");

  const std::string bootstrap =
      ScreenshotShowing("bootstrap", [](const std::string& shot) { return Ember(At(shot, kFlame)); });
  EXPECT_TRUE(Ember(At(bootstrap, kFlame))) << Describe(At(bootstrap, kFlame));
  EXPECT_TRUE(Ember(At(bootstrap, kBarStart))) << Describe(At(bootstrap, kBarStart));
  EXPECT_TRUE(WindowTest::Slate(At(bootstrap, kBackground))) << Describe(At(bootstrap, kBackground));

  ASSERT_TRUE(Reached("02-landing"));
  const std::string landing =
      ScreenshotShowing("landing", [](const std::string& shot) { return !Ember(At(shot, kFlame)); });
  EXPECT_TRUE(Ember(At(landing, kInstallButtonEdge))) << Describe(At(landing, kInstallButtonEdge));

  ASSERT_TRUE(Point(kInstallButton));
  ASSERT_TRUE(Xdotool({"click", "1"}));
  ASSERT_TRUE(Reached("03-installing"));
  const std::string installing =
      ScreenshotShowing("installing", [](const std::string& shot) { return Ember(At(shot, kFlame)); });
  EXPECT_TRUE(Ember(At(installing, kBarStart))) << Describe(At(installing, kBarStart));
  EXPECT_TRUE(Ember(At(installing, kFlame))) << Describe(At(installing, kFlame));
  EXPECT_TRUE(WindowTest::Slate(At(installing, kBelowTitleBar))) << Describe(At(installing, kBelowTitleBar));

  const std::optional<int> code = Ended();
  ASSERT_TRUE(code.has_value()) << "the window did not close";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Emberfall Setup$"}), 0);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "frames/04-error.png"));
}

TEST_F(LiveWindowTest, AFailedRunShowsTheErrorAndReturnEndsIt) {
  Launch({"--error=16"});
  ASSERT_TRUE(FindWindow());
  ASSERT_TRUE(Reached("01-error"));
  const std::string error =
      ScreenshotShowing("error", [](const std::string& shot) { return WindowTest::Alarm(At(shot, kErrorSign)); });
  EXPECT_TRUE(WindowTest::Alarm(At(error, kErrorSign))) << Describe(At(error, kErrorSign));
  EXPECT_TRUE(Ember(At(error, kCloseButton))) << Describe(At(error, kCloseButton));
  // The error's text and its help link are on the screen: light text where
  // the message begins, ember where the link does.
  bool text = false, link = false;
  for (int x = 108; x < 200; ++x) {
    const platform::Pixel message = At(error, {x, 266}), help = At(error, {x, 136});
    text |= message.red > 200 && message.green > 200 && message.blue > 190;
    link |= Ember(help);
  }
  EXPECT_TRUE(text);
  EXPECT_TRUE(link);

  ASSERT_TRUE(Point({250, 200}));
  ASSERT_TRUE(Xdotool({"key", "Return"}));
  const std::optional<int> code = Ended();
  ASSERT_TRUE(code.has_value()) << "Return did not end the application";
  EXPECT_EQ(*code, 0);
}

}  // namespace
