// The screens as the window draws them, headless, in English and German,
// filled the way the controller fills them, against golden pictures kept
// in Golden/ (and shown in the README). Font rendering may differ a little
// between machines: a picture passes when at most 0.5% of its pixels differ
// by more than a small step in any channel.
//
// TARNWICK_UPDATE_GOLDENS=1 writes the pictures instead of comparing, after
// a change meant to alter the look.
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Install/InstallFormInfo.h"
#include "Localization/Localization.h"
#include "Pictures.h"
#include "ScriptedApplication.h"
#include "UI/Controls.h"
#include "canvas/CairoCanvas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

namespace {

namespace L10n = Bootstrapper::Localization;

constexpr int kWidth = 500, kHeight = 350;
constexpr int kChannelStep = 24;           // what a channel may differ by
constexpr double kDifferingShare = 0.005;  // of the pixels that may differ more

struct Case {
  const char* screen;  // the picture's name
  const char* language;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.screen << " in " << c.language; }

class GoldenScreensTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    L10n::SetActiveTable(GetParam().language);
    m_application = std::make_unique<WindowTest::ScriptedApplication>();
    m_app = m_application->app;
  }
  void TearDown() override {
    m_application.reset();
    L10n::SetActiveTable("English");
  }

  // The sizes of the landing form, formatted as the controller does.
  static std::string SpaceText(int64_t required, int64_t available) {
    char format[256], text[256];
    std::snprintf(format, sizeof format, "%s, %s", L10n::GetUIString("RequiredSpace").c_str(),
                  L10n::GetUIString("AvailableSpace").c_str());
    std::snprintf(text, sizeof text, format, L10n::FormatBytes(required, false).c_str(),
                  L10n::FormatBytes(available, false).c_str());
    return text;
  }

  // Puts the controller in the screen's state with its content.
  void Fill(const std::string& screen) {
    if (screen == "bootstrap") {
      m_app->set_state(GuiController::kStateBootstrap);
      m_app->set_progress(GuiController::kZoneUpdateAgent, 0.4f);
      m_app->tick();
      // The dots as they stand 1.5 s into a second.
      m_application->view().setProgressMessage(ProgressLine(m_app->get_stage_message(), 1500));
    } else if (screen == "splash" || screen == "splash-full-disk") {
      const bool full = screen == "splash-full-disk";
      m_app->display_install_ui(Bootstrapper::InstallFormInfo(
          "/Users/player/Applications/Vantor", "Vantor", 1'250'000'000,
          full ? Bootstrapper::InstallFormInfo::kPathInsufficientSpace : Bootstrapper::InstallFormInfo::kPathOK));
      m_app->set_state(GuiController::kStateLanding);
      // The free space is the machine's: a fixed one for the picture.
      m_app->current_screen()->GetById<ui::Status>("vant_install_space")->text =
          SpaceText(1'250'000'000, full ? 830'000'000 : 52'300'000'000);
    } else if (screen == "install") {
      m_app->set_state(GuiController::kStateInstalling);
      m_app->set_progress(GuiController::kZoneUpdateClient, 0.5f);
      m_app->tick();
    } else if (screen == "error") {
      m_app->addError(Bootstrapper::kErrorDiskFull, L10n::GetUIString(Bootstrapper::Error::Row(16).titleKey).c_str());
      m_app->tick();
    } else if (screen == "interstitial") {
      m_app->set_state(GuiController::kStateMeridianSplash);
    }
  }

  std::unique_ptr<WindowTest::ScriptedApplication> m_application;
  MacApp* m_app = nullptr;
};

TEST_P(GoldenScreensTest, TheScreenLooksAsItsGoldenPicture) {
  const Case& c = GetParam();
  Fill(c.screen);
  ui::Screen* screen = m_app->current_screen();
  ASSERT_NE(screen, nullptr);
  ASSERT_FALSE(screen->layers().empty());
  platform::ImageCanvas canvas(kWidth, kHeight);
  ui::Render(canvas, *screen);

  const std::string name = std::string(c.screen) + "-" + c.language + ".png";
  const std::string golden = std::string(GOLDEN_FOLDER) + "/" + name;
  if (const char* update = std::getenv("TARNWICK_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    ASSERT_TRUE(canvas.WritePng(golden));
    GTEST_SKIP() << "wrote " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  const std::string actual = ::testing::TempDir() + "/" + name;
  ASSERT_TRUE(canvas.WritePng(actual));

  const WindowTest::PngPixels wanted(golden), drawn(actual);
  ASSERT_EQ(wanted.width(), kWidth);
  ASSERT_EQ(wanted.height(), kHeight);
  int differing = 0, largest = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const platform::Pixel want = wanted.At(x, y), got = drawn.At(x, y);
      const int step = std::max({std::abs(want.red - got.red), std::abs(want.green - got.green),
                                 std::abs(want.blue - got.blue), std::abs(want.alpha - got.alpha)});
      largest = std::max(largest, step);
      differing += step > kChannelStep;
    }
  }
  EXPECT_LE(differing, kWidth * kHeight * kDifferingShare)
      << name << ": " << differing << " pixels differ (by up to " << largest << "); this run drew " << actual;
}

// Every screen in both languages, and the landing screen with a disk too
// full for the install.
const Case kCases[] = {
    {"bootstrap", "enUS"}, {"splash", "enUS"}, {"splash-full-disk", "enUS"}, {"install", "enUS"},
    {"error", "enUS"},     {"interstitial", "enUS"}, {"bootstrap", "deDE"},  {"splash", "deDE"},
    {"splash-full-disk", "deDE"}, {"install", "deDE"}, {"error", "deDE"}, {"interstitial", "deDE"},
};

INSTANTIATE_TEST_SUITE_P(Screens, GoldenScreensTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = std::string(info.param.screen) + "_" + info.param.language;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
