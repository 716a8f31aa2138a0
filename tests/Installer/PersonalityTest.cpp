// This build's personality and the service's regions: the codes whatever
// the program is called, the region table's case rule and default, and the
// patch address of each region.
#include "Personality/Personality.h"
#include "Personality/Regions.h"

#include <gtest/gtest.h>

namespace {

using Bootstrapper::Personality;

// The product type is one static value shared by the tests of this program. SetProductType leaves
// it at kBeta for each of these names, the empty one included, and the codes follow from that
// value.
TEST(Personality, TheCodesOfThisBuildAreTheBetaOnesWhateverTheName) {
  for (const char* name : {"Emberfall Setup.app", "Emberfall Public Test Setup.app", "", "Tarnwick Launcher"}) {
    Personality::SetProductType(name);
    EXPECT_EQ(Personality::m_productType.load(), Personality::kBeta) << name;
    EXPECT_EQ(Personality::GetProductCode(), "VKSB") << name;
    EXPECT_EQ(Personality::GetGameProductCode(), "EFB") << name;
    EXPECT_EQ(Personality::GetCanonicalFilename(), "Emberfall Beta Setup.app") << name;
  }
  EXPECT_EQ(Personality::GetGameUIDPrefix(), "ef_beta");
  EXPECT_EQ(Personality::GetWindowTitleSetup(), "WindowTitle_ZephyrineSetup");
  EXPECT_EQ(Personality::GetRegionInformation("/anything", nullptr), "xxXX");
  EXPECT_FALSE(Personality::IsClientPersonality());
  EXPECT_TRUE(Personality::ClientDirIsProcessDir());
  EXPECT_FALSE(Personality::HasMeridianSplashScreen());
}

TEST(Personality, TheOtherProductTypesKeepTheirVariants) {
  struct Case {
    int32_t type;
    const char* product;
    const char* game;
    const char* file;
  };
  // An unknown type such as 7 falls to the public test codes.
  const Case cases[] = {
      {Personality::kRetail, "VKSR", "EF", "Emberfall Setup.app"},
      {Personality::kPublicTest, "VKST", "EFT", "Emberfall Public Test Setup.app"},
      {7, "VKST", "EFT", "Emberfall Public Test Setup.app"},
  };
  for (const Case& c : cases) {
    // Written directly, because SetProductType would put the beta type back.
    Personality::m_productType = c.type;
    EXPECT_EQ(Personality::GetProductCode(), c.product);
    EXPECT_EQ(Personality::GetGameProductCode(), c.game);
    EXPECT_EQ(Personality::GetCanonicalFilename(), c.file);
  }
  // Restores the beta type, since the static value carries over to later tests.
  Personality::SetProductType("");
}

TEST(Regions, LocalesFindTheirRegionWithoutRegardToCase) {
  struct Case {
    const char* locale;
    const char* region;
  };
  // A locale without a region of its own gets US, so deAT does not follow deDE to EU; the empty
  // text and the one with a trailing blank give US too.
  const Case cases[] = {
      {"deDE", "EU"}, {"DEDE", "EU"}, {"dede", "EU"}, {"deAT", "US"}, {"", "US"},   {"enUS", "US"},
      {"esMX", "US"}, {"ptBR", "US"}, {"enGB", "EU"}, {"ptPT", "EU"}, {"ruRU", "EU"}, {"koKR", "KR"},
      {"enTW", "KR"}, {"zhTW", "KR"}, {"ZHCN", "CN"}, {"enCN", "CN"}, {"enSG", "SG"}, {"enUS ", "US"},
  };
  for (const Case& c : cases) EXPECT_EQ(vdk::GetDefaultRegionForLocale(c.locale), c.region) << "'" << c.locale << "'";
}

TEST(Regions, TheKeyHashFoldsCaseWithTheCombineStep) {
  // Texts that compare equal must hash equal in an unordered container, so both functors fold
  // case. For "a" the sum is 0x41 + 0x9E3779B9 = 0x9E3779FA. The byte 0xE9 is -23 when signed, so
  // the 32-bit sum wraps to 0x9E3779A2; taken as unsigned it would give 0x9E377AA2.
  const vdk::case_insensitive_hash hash;
  EXPECT_EQ(hash(""), 0u);
  EXPECT_EQ(hash("deDE"), hash("DEDE"));
  // One character: h = 0 ^ ('A' + 0x9E3779B9).
  EXPECT_EQ(hash("a"), static_cast<size_t>(uint32_t('A') + 0x9E3779B9u));
  // A byte above 127 enters as a negative signed byte.
  EXPECT_EQ(hash("\xE9"), static_cast<size_t>(uint32_t(int32_t(int8_t(0xE9))) + 0x9E3779B9u));
  const vdk::case_insensitive_equal_to equal;
  EXPECT_TRUE(equal("zhCN", "ZHcn"));
  EXPECT_FALSE(equal("zhCN", "zhCN "));
}

TEST(Personality, ThePatchAddressIsTheLowerCaseRegionsHost) {
  // The locale gives the region and the region gives the host in lower case: deDE, EU, eu. An
  // unknown locale reaches the US host through the default region.
  EXPECT_EQ(Personality::GetPatchURL("deDE"), "http://eu" TARNWICK_PATCH_HOST_SUFFIX ":1119/patch");
  EXPECT_EQ(Personality::GetPatchURL("enSG"), "http://sg" TARNWICK_PATCH_HOST_SUFFIX ":1119/patch");
  EXPECT_EQ(Personality::GetPatchURL("xxYY"), "http://us" TARNWICK_PATCH_HOST_SUFFIX ":1119/patch");
  EXPECT_EQ(Personality::GetPatchURL("KOKR"), "http://kr" TARNWICK_PATCH_HOST_SUFFIX ":1119/patch");
}

}  // namespace
