// The versioned folders beside a switcher: numeric order, the kinds and
// the fall-back walk, folders without the bundle, and the names the
// build-number pattern takes or leaves.
#include "BootstrapperLib/VersionedFolders/Switcher.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bootstrapper::Switcher;
using TestSupport::TempDir;

class SwitcherTest : public ::testing::Test {
 protected:
  // Versioned folders with the bundle inside (a name ending in "!" gets no
  // bundle).
  void Make(const std::vector<std::string>& folders, const std::string& bundle = "Agent.app") {
    for (std::string folder : folders) {
      // The loop variable is a copy, so cutting off the mark leaves the caller's list alone. A
      // name must not be empty, since back() needs a last character.
      const bool empty = folder.back() == '!';
      if (empty) folder.pop_back();
      std::filesystem::create_directories(dir / folder);
      if (!empty) std::filesystem::create_directories(dir / (folder + "/" + bundle));
    }
  }
  int32_t Find(int32_t flags, const std::string& entry = "Agent.app") {
    // A new switcher for each search, so nothing found by an earlier call with other flags can
    // remain. The bundle it chose is left in `path` for the test to check.
    Switcher switcher(flags);
    switcher.FindBestOption((dir / entry).c_str());
    path = switcher.GetPath();
    // Validity is tied to the build: 0 counts as found, -1 as nothing found.
    EXPECT_EQ(switcher.IsValid(), switcher.GetVersion() >= 0);
    return switcher.GetVersion();
  }

  TempDir dir;
  std::string path;
};

TEST_F(SwitcherTest, BuildsCompareAsNumbers) {
  // As text "99" would sort after "100"; as numbers 100 wins.
  Make({"Agent.99", "Agent.100", "Agent.7!"});
  EXPECT_EQ(Find(Switcher::kRetail), 100);
  EXPECT_EQ(path, dir / "Agent.100/Agent.app");
  EXPECT_EQ(Find(0), 100) << "flags 0 search retail";
}

TEST_F(SwitcherTest, KindsAreToldApartAndAnyKindIsTheFallBack) {
  Make({"Agent.100", "Agent.beta.200", "Agent.ptr.300"});
  EXPECT_EQ(Find(Switcher::kRetail), 100) << "a beta folder also begins with \"Agent.\" but is beta";
  EXPECT_EQ(Find(Switcher::kBeta), 200);
  EXPECT_EQ(Find(Switcher::kPublicTest), 300);
  // With two kinds allowed the higher build wins, 200 over 100, while the 300 of the kind left out
  // is not taken.
  EXPECT_EQ(Find(Switcher::kRetail | Switcher::kBeta), 200);
  EXPECT_EQ(Find(Switcher::kAll), 300);
}

TEST_F(SwitcherTest, WithoutAFolderOfTheKindTheSecondWalkTakesAny) {
  Make({"Agent.100"});
  EXPECT_EQ(Find(Switcher::kBeta), 100);
  EXPECT_EQ(path, dir / "Agent.100/Agent.app");
}

TEST_F(SwitcherTest, FoldersWithoutTheBundleOrTheNumberRuleAreIgnored) {
  // Four reasons to be passed over: no bundle, two words before the number, another name, and a
  // letter after the digits.
  Make({"Agent.7!", "Agent.x.y.3", "Other.500", "Agent.12a"});
  EXPECT_EQ(Find(Switcher::kRetail), -1);
  EXPECT_EQ(path, "");
  std::filesystem::create_directories(dir / "Agent./Agent.app");
  EXPECT_EQ(Find(Switcher::kRetail), 0) << "\"Agent.\" has no number: build 0";
  // If a plain file counted, 900 would beat build 0 in the next search.
  TestSupport::WriteFile(dir / "Agent.900", "a file, not a folder");
  EXPECT_EQ(Find(Switcher::kRetail), 0);
}

TEST_F(SwitcherTest, NamesCompareWithoutCase) {
  Make({"agent.BETA.40", "AGENT.30"});
  EXPECT_EQ(Find(Switcher::kBeta), 40);
  EXPECT_EQ(Find(Switcher::kRetail), 30);
}

TEST_F(SwitcherTest, TheEntryPointsNameGoesIntoThePatternAsItStands) {
  // "A+" in a pattern is "one or more A": the folder "AAA+.5" is not "A+.5".
  Make({"A+.5", "AA.6"}, "A+.app");
  EXPECT_EQ(Find(Switcher::kRetail, "A+.app"), -1) << "the name's \"+\" is read as the pattern's";
}

TEST_F(SwitcherTest, NothingForANullPathOrAMissingFolder) {
  Switcher switcher(Switcher::kRetail);
  switcher.FindBestOption(nullptr);
  EXPECT_EQ(switcher.GetVersion(), -1);
  // The same switcher is used again: the null path left it at -1, and a missing folder must leave
  // it invalid too.
  switcher.FindBestOption((dir / "missing/Agent.app").c_str());
  EXPECT_FALSE(switcher.IsValid());
}

}  // namespace
