// The bundle's resources: screen names to their descriptions, images read
// once, and names that could lead out of the resource folder refused.
#include "Pictures.h"
#include "Support/Files.h"
#include "canvas/Image.h"
#include "canvas/Resources.h"

#include <gtest/gtest.h>

namespace {

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetResourceFolder(m_dir.path()); }
  void TearDown() override { platform::SetResourceFolder(""); }

  TestSupport::TempDir m_dir;
};

TEST_F(ResourcesTest, ScreenNamesMapToTheirDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"install", "screen.install"},   {"splash", "screen.splash"},       {"interstitial", "screen.interstitial"},
      {"options", "screen.options"},   {"bootstrap", "screen.bootstrap"}, {"error", "screen.error"},
      {"Splash", "screen.error"},      {"", "screen.error"},              {"../splash", "screen.error"},
  };
  for (const auto& [screen, resource] : cases) EXPECT_EQ(platform::ConvertAssetName(screen), resource) << screen;

  TestSupport::WriteFile(m_dir / "screen.splash.json", R"({"screen": []})");
  std::string text = "old";
  EXPECT_TRUE(platform::LoadJsonResource("splash", text));
  EXPECT_EQ(text, R"({"screen": []})");
  // Every unknown name is the error screen, which is missing here.
  EXPECT_FALSE(platform::LoadJsonResource("whatever", text));
  EXPECT_EQ(text, "");
}

TEST_F(ResourcesTest, ImagesAreReadOnceAndOnlyFromTheFolder) {
  ASSERT_TRUE(WindowTest::WriteSolidPng(m_dir / "button_up.png", 4, 2, 0, 1, 0));
  const auto first = platform::LoadImage("button_up");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "button_up");
  EXPECT_EQ(first->width(), 4);
  EXPECT_EQ(platform::LoadImage("button_up"), first);
  EXPECT_FALSE(platform::LoadImage("button_down"));

  // A picture outside the folder stays out of reach.
  TestSupport::TempDir outside;
  ASSERT_TRUE(WindowTest::WriteSolidPng(outside / "secret.png", 1, 1, 1, 1, 1));
  const std::string relative = "../" + outside.path().substr(outside.path().find_last_of('/') + 1) + "/secret";
  for (const std::string& name : {relative, outside / "secret", std::string(""), std::string("."),
                                  std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(platform::LoadImage(name)) << name;
  }

  // Another folder: its own pictures.
  TestSupport::TempDir other;
  platform::SetResourceFolder(other.path());
  EXPECT_FALSE(platform::LoadImage("button_up"));
}

}  // namespace
