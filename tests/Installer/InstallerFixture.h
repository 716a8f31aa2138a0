// The installer suites' world: a temporary folder that stands for the
// machine (its shared-data folder, the user's library, the folder the
// application lies in), application bundles made in it, and launch
// managers over them. Every suite that runs the installer's logic uses
// it, so nothing reaches the real user's folders.
#pragma once

#include "BootstrapperLib/Events/AnalyticsOutlet.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Localization/Localization.h"
#include "Support/Files.h"
#include "folders/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace InstallerFixture {

// Releases a launch manager at the end of the scope.
struct LaunchManagerRelease {
  void operator()(Bootstrapper::LaunchManager* manager) const {
    if (manager) manager->Release();
  }
};
using LaunchManagerPtr = std::unique_ptr<Bootstrapper::LaunchManager, LaunchManagerRelease>;

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    std::filesystem::create_directories(root / "shared");
    std::filesystem::create_directories(root / "library");
    std::filesystem::create_directories(root / "apps");
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, (root / "shared").c_str());
    Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, (root / "library").c_str());
  }
  void TearDown() override {
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr);
    Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, nullptr);
    Bootstrapper::Localization::SetActiveTable("enUS");
  }

  // A bundle folder "<apps>/<name>" with its Contents/MacOS and Resources.
  std::string MakeApp(const std::string& name) {
    const std::string app = root / ("apps/" + name);
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::filesystem::create_directories(app + "/Contents/Resources");
    return app;
  }

  // A launch manager for the application at the path with the options,
  // initialised; its events are recorded in `outlet`.
  LaunchManagerPtr Launch(const std::string& app, std::vector<std::string> options = {}) {
    Bootstrapper::LaunchManager::Environment environment;
    environment.arguments.push_back(app + "/Contents/MacOS/Setup");
    for (std::string& option : options) environment.arguments.push_back(std::move(option));
    environment.processPath = app;
    LaunchManagerPtr manager(new Bootstrapper::LaunchManager(environment, outlet));
    manager->Initialize();
    return manager;
  }

  // The service folder a run without "--vantdir" uses.
  std::string ServiceFolder() { return root / "shared/Vantor"; }

  TestSupport::TempDir root;
  std::shared_ptr<Bootstrapper::RecordingOutlet> outlet = std::make_shared<Bootstrapper::RecordingOutlet>();
};

}  // namespace InstallerFixture
