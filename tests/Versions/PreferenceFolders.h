// Preference folders of a test's own, for the suites that reach the
// preference store.
#pragma once

#include "folders/Folders.h"

#include "SRegCompat/SRegCompat.h"

#include "Support/Files.h"

#include <string>

namespace VersionFixtures {

// The three preference stores in folders of the test's own for its scope;
// the cache is written back (into them) and emptied at its end.
class PreferenceFolders {
 public:
  PreferenceFolders() {
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, (root_ / "share").c_str());
    Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, (root_ / "library").c_str());
  }
  ~PreferenceFolders() {
    SRegDestroy();
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr);
    Platform::Folders::SetOverride(Platform::Folders::Kind::UserLibrary, nullptr);
  }
  PreferenceFolders(const PreferenceFolders&) = delete;
  PreferenceFolders& operator=(const PreferenceFolders&) = delete;

  const TestSupport::TempDir& Root() const { return root_; }
  std::string CurrentUser() const { return root_ / "library/Preferences"; }
  std::string LocalMachine() const { return root_ / "share/Tarnwick"; }
  std::string Vantor() const { return root_ / "share/Vantor"; }

 private:
  TestSupport::TempDir root_;
};

}  // namespace VersionFixtures
