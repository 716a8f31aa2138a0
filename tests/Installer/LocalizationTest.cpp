// The string table and the active language: every key in every column with
// the English placeholders, the "{key}" fallback, the choice of the language
// by name and from the environment, and the formatting of sizes with the
// comma languages.
#include "Localization/Localization.h"

#include "System/ProcessFixtures.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

namespace L = Bootstrapper::Localization;

// Every key of the table, in its order.
const char* const kKeys[] = {
    "AvailableSpace", "Btn_Cancel", "Btn_Close", "Btn_Continue", "Btn_SelectFolder", "Btn_Start", "Bytes",
    "Checking_Version", "Downloading_Data", "Downloading_Setup", "Err_Admin_Required_Meridian_Title",
    "Err_Admin_Required_Title", "Err_Agent_Launch_Title", "Err_Already_Running_By_Another_User_Title",
    "Err_Client_Launch_Title", "Err_Client_Update_Title", "Err_Connection_Title", "Err_Dir_Create_Title",
    "Err_Disk_Full_Title", "Err_Download_Title", "Err_Extract_Failed_Title", "Err_File_Create_Title",
    "Err_File_Open_Title", "Err_File_Write_Title", "Err_GameAlreadyPatched_Title", "Err_GameNotFound_Title",
    "Err_GameNotMatchedVersion_Title", "Err_Generic_Title", "Err_IO_Title", "Err_No_Agent_Title",
    "Err_No_Client_Title", "Err_Running_Application_Title", "Err_Same_Named_File_Title",
    "Err_SecondLogin_Disabled_Title", "Err_Server_Title", "Err_Setup_Launch_Title", "Err_Under_Min_Spec_Title",
    "Error", "ErrorCode", "Error_Footer", "Error_Header", "Game_Required_Space_Description_G3",
    "Game_Required_Space_Description_Champions", "Game_Required_Space_Description_VR2",
    "Game_Required_Space_Description_EMF", "Game_Required_Space_Description_RoI", "Gigabytes", "Initializing",
    "Install_Header", "Install_Header_Vant", "Install_Header_G3", "Install_Header_Champions", "Install_Header_VR2",
    "Install_Header_EMF", "Install_Header_RoI", "Installing_App", "Interstitial_Header_1",
    "Interstitial_Header_2_G3", "Interstitial_Link_Learn_More", "Kilobytes", "Launching_Client", "Megabytes",
    "Menu_About", "Menu_Hide", "Menu_HideOthers", "Menu_Quit", "Menu_ShowAll", "Notice_InsufficientSpace",
    "Notice_InvalidFolderName", "Notice_InvalidInstallFolder", "Options_Footer", "Options_Header",
    "Options_Link_Change", "Options_Link_EULA", "Options_Location_Header", "Options_Product",
    "Options_Shortcut_Header", "Preparing_Install", "RequiredSpace", "Terabytes", "Title_Vant", "Title_G3",
    "Title_Champions", "Title_VR2", "Title_EMF", "Title_RoI", "URL_EULA", "URL_Learn_More",
    "Uninstall_Description_OSX", "Uninstall_Description_Win", "Uninstall_Header", "Update_Complete",
    "Updating_Agent", "Updating_Client", "Updating_Files", "Updating_Patches_Needed", "Updating_Setup",
    "Updating_Wait", "WindowTitle_Choose_Folder", "WindowTitle_G3Launcher", "WindowTitle_G3Setup",
    "WindowTitle_Generic", "WindowTitle_ChampionsLauncher", "WindowTitle_ChampionsSetup",
    "WindowTitle_ZephyrineLauncher", "WindowTitle_ZephyrineSetup", "WindowTitle_MeridianLauncher",
    "WindowTitle_MeridianSetup", "WindowTitle_VR2Launcher", "WindowTitle_VR2Setup", "WindowTitle_ROILauncher",
    "WindowTitle_ROISetup",
};

// The printf conversions of a text, in order.
std::vector<std::string> Conversions(const std::string& text) {
  // "ll" stands before "l" because the alternatives are tried in order: with "l" first, "%lld"
  // would match as "%ll" and lose its "d". "%%" counts as a conversion of its own, and since a
  // space is a flag, a loose percent sign before a word is found too ("5% more" gives "% m").
  static const std::regex conversion("%[-+ #0]*[0-9]*(\\.[0-9]+)?(ll|l|h)?[a-zA-Z%]");
  std::vector<std::string> found;
  // A default-constructed iterator marks the end. The matches don't overlap, so "%d%%" gives "%d"
  // and then "%%".
  for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion); it != std::sregex_iterator(); ++it)
    found.push_back(it->str());
  return found;
}

// The active table is state shared by the whole process. Tests that read texts without choosing a
// language, such as the ones for missing keys and durations, count on English being active, so a
// test that switches the table must not leave it switched.
class Localization : public ::testing::Test {
 protected:
  // This runs even when a fatal assertion has ended the test early, so a failure in one language
  // doesn't spill into the next test.
  void TearDown() override { L::SetActiveTable("enUS"); }
};

TEST_F(Localization, EveryColumnHoldsEveryKeyWithTheEnglishPlaceholders) {
  // The list above is kept by hand, and this count guards it against a dropped or doubled entry. A
  // key added to the table must be added there and counted here, or the loops below never look at
  // it.
  ASSERT_EQ(std::size(kKeys), 112u);
  for (const L::LanguageCode column : L::kColumns) {
    const std::string code = L::LanguageCodeText(column);
    L::SetActiveTable(code.c_str());
    // An unknown name makes SetActiveTable fall back to English. Without this check such a column
    // would be compared with English itself and pass all the checks below.
    ASSERT_EQ(L::GetActiveLanguageCode(), column) << code;
    for (const char* key : kKeys) {
      // There is one active table at a time, so the loop switches to English and back for each key
      // and keeps both texts as its own strings.
      L::SetActiveTable("enUS");
      const std::string english = L::GetUIString(key);
      L::SetActiveTable(code.c_str());
      const std::string text = L::GetUIString(key);
      EXPECT_FALSE(text.empty()) << code << " " << key;
      // A missing key comes back as "{key}", which is not empty, so the check above would let it
      // through.
      EXPECT_NE(text, "{" + std::string(key) + "}") << code << " lacks " << key;
      // The order counts as well as the set: a translation that swaps "%s" and "%d" would hand the
      // formatter arguments of the wrong type.
      EXPECT_EQ(Conversions(text), Conversions(english)) << code << " " << key << ": " << text;
      // "{gameTitle}" is a named placeholder, not a printf conversion, so the comparison above
      // doesn't see it.
      if (english.find("{gameTitle}") != std::string::npos) {
        EXPECT_NE(text.find("{gameTitle}"), std::string::npos) << code << " " << key;
      }
    }
  }
}

TEST_F(Localization, ColumnsAreTranslatedNotCopied) {
  // A sample of rows whose words every language says its own way.
  for (const char* key : {"Btn_Cancel", "Err_Generic_Title", "Notice_InsufficientSpace", "Updating_Wait"}) {
    L::SetActiveTable("enUS");
    const std::string english = L::GetUIString(key);
    // Index 0 is skipped because it is the English column, which would be compared with itself.
    // The test therefore depends on English staying first in kColumns.
    for (size_t i = 1; i < std::size(L::kColumns); ++i) {
      L::SetActiveTable(L::LanguageCodeText(L::kColumns[i]).c_str());
      EXPECT_NE(L::GetUIString(key), english) << L::LanguageCodeText(L::kColumns[i]) << " " << key;
    }
  }
  // The loop leaves the last column active, so each group from here on chooses its own language,
  // by English name or by code.
  L::SetActiveTable("German");
  EXPECT_EQ(L::GetUIString("Btn_Cancel"), "Abbrechen");
  EXPECT_EQ(L::GetUIString("WindowTitle_ZephyrineSetup"), "Emberfall – Installation");
  L::SetActiveTable("French");
  EXPECT_EQ(L::GetUIString("Notice_InvalidFolderName"), "Nom de dossier non valide");
  L::SetActiveTable("Spanish");
  EXPECT_EQ(L::GetUIString("Launching_Client"), "Iniciando Vantor");
  L::SetActiveTable("zhCN");
  EXPECT_EQ(L::GetUIString("Title_Vant"), "万拓") << "zhCN writes the service's name in Chinese";
  L::SetActiveTable("zhTW");
  EXPECT_EQ(L::GetUIString("Title_Vant"), "Vantor");
  EXPECT_EQ(L::GetUIString("Title_EMF"), "餘燼隕落");
}

// The columns other than Korean, English included, must hold the literal "(placeholder)". That
// text is not empty, so those rows still pass the test of all keys in all columns.
TEST_F(Localization, OnlyKoreanExplainsTheUninstall) {
  for (const L::LanguageCode column : L::kColumns) {
    L::SetActiveTable(L::LanguageCodeText(column).c_str());
    if (column == L::kKoKR) {
      EXPECT_NE(L::GetUIString("Uninstall_Description_OSX").find("Dock"), std::string::npos);
    } else {
      EXPECT_EQ(L::GetUIString("Uninstall_Description_OSX"), "(placeholder)");
    }
  }
}

// The expected addresses are joined at compile time from neighbouring literals, so both macros
// must expand to string literals. The help address carries the active language's code in its path,
// while the licence address is the bare site.
TEST_F(Localization, AddressRowsFollowTheBuildSettings) {
  L::SetActiveTable("deDE");
  EXPECT_EQ(L::GetUIString("URL_Learn_More"), "https://" TARNWICK_HELP_HOST "/App/deDE/setup/learn-more");
  EXPECT_EQ(L::GetUIString("URL_EULA"), TARNWICK_WEB_SITE);
  L::SetActiveTable("enUS");
  EXPECT_EQ(L::GetUIString("URL_Learn_More"), "https://" TARNWICK_HELP_HOST "/App/enUS/setup/learn-more");
}

TEST_F(Localization, AMissingKeyShowsInBraces) {
  EXPECT_EQ(L::GetUIString("No_Such_Key"), "{No_Such_Key}");
  // A null key is treated like an empty one and gives just the braces.
  EXPECT_EQ(L::GetUIString(nullptr), "{}");
  EXPECT_EQ(L::GetUIString("initializing"), "{initializing}") << "keys are exact";
  // The English text of this key equals the key, so the absence of braces is what shows that the
  // row was found.
  EXPECT_EQ(L::GetUIString("Initializing"), "Initializing");
}

TEST_F(Localization, NamesChooseTheirLanguageWithoutRegardToCase) {
  struct Case {
    const char* name;
    L::LanguageCode expected;
  };
  // A language can be named by its English name, by "xx_YY" or by "xxYY", and some codes lead to a
  // neighbour: "ENTW" to zhTW, "enCN" to zhCN, "PTPT" to ptBR. The match is otherwise exact: the
  // hyphen in "es-MX" and the trailing space in "deDE " both end in English.
  const Case cases[] = {
      {"English", L::kEnUS}, {"en_US", L::kEnUS}, {"Korean", L::kKoKR}, {"ko_kr", L::kKoKR},  {"FRENCH", L::kFrFR},
      {"fr_FR", L::kFrFR},   {"german", L::kDeDE}, {"DE_de", L::kDeDE}, {"Spanish", L::kEsES}, {"es_ES", L::kEsES},
      {"zh_TW", L::kZhTW},   {"ENTW", L::kZhTW},  {"enCN", L::kZhCN},  {"zh_cn", L::kZhCN},   {"es_MX", L::kEsMX},
      {"esmx", L::kEsMX},    {"ru_RU", L::kRuRU}, {"itIT", L::kItIT},  {"pl_PL", L::kPlPL},   {"pt_BR", L::kPtBR},
      {"PTPT", L::kPtBR},    {"es-MX", L::kEnUS}, {"Japanese", L::kEnUS}, {"", L::kEnUS},     {"deDE ", L::kEnUS},
  };
  for (const Case& c : cases) {
    // Starting from Korean shows that an unknown name really resets the table to English. From an
    // English start, a call that did nothing would pass those rows as well.
    L::SetActiveTable("koKR");
    L::SetActiveTable(c.name);
    EXPECT_EQ(L::LanguageCodeText(L::GetActiveLanguageCode()), L::LanguageCodeText(c.expected)) << c.name;
  }
  L::SetActiveTable("koKR");
  L::SetActiveTable(nullptr);
  EXPECT_EQ(L::GetActiveLanguageCode(), L::kEnUS);
}

TEST_F(Localization, TheSystemLanguageComesFromTheEnvironment) {
  struct Case {
    const char* language;  // LANGUAGE
    const char* all;       // LC_ALL
    const char* lang;      // LANG
    L::LanguageCode expected;
  };
  // LANGUAGE goes before LC_ALL and LANG, and LC_ALL before LANG. An encoding or "@euro" suffix is
  // dropped. Regions without a column take a related one: es_AR reads esMX, pt_PT ptBR and be_BY
  // ruRU. LANGUAGE may be a list: in "xx:it_IT:de" the unknown "xx" is passed over and it_IT wins
  // before "de" is reached.
  const Case cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", L::kDeDE},
      {nullptr, nullptr, "es_MX.UTF-8", L::kEsMX},
      {nullptr, nullptr, "es_AR", L::kEsMX},
      {nullptr, nullptr, "es_ES@euro", L::kEsES},
      {nullptr, nullptr, "zh_CN.GB18030", L::kZhCN},
      {nullptr, nullptr, "zh_TW.UTF-8", L::kZhTW},
      {nullptr, nullptr, "pt_PT", L::kPtBR},
      {nullptr, nullptr, "be_BY", L::kRuRU},
      {nullptr, nullptr, "C", L::kEnUS},
      {nullptr, nullptr, "nl_NL", L::kEnUS},
      {nullptr, "fr_FR", "de_DE", L::kFrFR},
      {"xx:it_IT:de", nullptr, "de_DE", L::kItIT},
      {"ko", nullptr, nullptr, L::kKoKR},
      {"ja_JP", nullptr, "de_DE", L::kJaJP},
  };
  for (const Case& c : cases) {
    // The objects need names: an unnamed temporary would be destroyed at its semicolon, before
    // GetSystemLocale reads the environment. LC_MESSAGES is covered too, though no row varies it,
    // so that the machine's own setting can't decide a row.
    ProcessFixtures::ScopedEnvironment language("LANGUAGE", c.language);
    ProcessFixtures::ScopedEnvironment all("LC_ALL", c.all);
    ProcessFixtures::ScopedEnvironment messages("LC_MESSAGES", nullptr);
    ProcessFixtures::ScopedEnvironment lang("LANG", c.lang);
    EXPECT_EQ(L::LanguageCodeText(L::GetSystemLocale()), L::LanguageCodeText(c.expected))
        << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " " << (c.lang ? c.lang : "-");
  }
}

// The code and the texts can differ: a Japanese system keeps kJaJP as its active code although the
// strings come from the English column. Asking SetActiveTable for "Japanese" by name gives kEnUS
// instead.
TEST_F(Localization, ALanguageWithoutColumnKeepsItsCodeAndReadsEnglish) {
  ProcessFixtures::ScopedEnvironment language("LANGUAGE", "ja");
  // This picks the language from the environment, so the variable has to be set before the call.
  L::SetDefaultTable();
  EXPECT_EQ(L::GetActiveLanguageCode(), L::kJaJP);
  EXPECT_EQ(L::GetUIString("Btn_Cancel"), "Cancel");
}

TEST_F(Localization, SizesKeepThreeDigitsInTheLanguagesUnits) {
  struct Case {
    const char* language;
    int64_t bytes;
    // Asks for "--" in place of a zero size; without it zero reads "0.00 KB".
    bool dash;
    const char* expected;
  };
  // Units step by 1000, not 1024, so 999 is still bytes and 1000 is "1.00 KB". The decimals shrink
  // as the whole part grows: 1.50, 12.3, 123. Terabytes are the largest unit, so
  // 5,000,000,000,000,000 bytes shows four digits, "5000 TB". The unit names come from the
  // language's own rows, as in "Mo" and "octets".
  const Case cases[] = {
      {"enUS", 999, false, "999 bytes"},
      {"enUS", 1000, false, "1.00 KB"},
      {"enUS", 1500, false, "1.50 KB"},
      {"enUS", 12'345, false, "12.3 KB"},
      {"enUS", 123'450, false, "123 KB"},
      {"enUS", 0, true, "--"},
      {"enUS", 0, false, "0.00 KB"},
      {"enUS", 3'200'000'000, false, "3.20 GB"},
      {"enUS", 5'000'000'000'000'000, false, "5000 TB"},
      {"deDE", 3'200'000'000, false, "3,20 GB"},
      {"frFR", 1'500'000, false, "1,50 Mo"},
      {"esES", 12'345, false, "12,3 KB"},
      {"itIT", 1500, false, "1,50 KB"},
      {"plPL", 1500, false, "1,50 KB"},
      {"ruRU", 2'500'000, false, "2,50 МБ"},
      {"esMX", 1500, false, "1.50 KB"},
      {"ptBR", 1500, false, "1.50 KB"},
      {"frFR", 12, false, "12,0 octets"},  // three digits, bytes too
  };
  for (const Case& c : cases) {
    // FormatBytes takes no language; the separator and the unit both follow the active table.
    L::SetActiveTable(c.language);
    EXPECT_EQ(L::FormatBytes(c.bytes, c.dash), c.expected) << c.language << " " << c.bytes;
  }
}

TEST_F(Localization, CommaLanguagesAreExactlyTheSix) {
  for (const L::LanguageCode column : L::kColumns) {
    const bool comma = column == L::kDeDE || column == L::kEsES || column == L::kFrFR || column == L::kItIT ||
                       column == L::kPlPL || column == L::kRuRU;
    EXPECT_EQ(L::UseCommaForNumericSeparator(column), comma) << L::LanguageCodeText(column);
    // UseCommaForNumericSeparator is given its language, but FormatPeriodsToCommas works on the
    // active one, so the table must be switched first. It changes each period in the text, not
    // just the first.
    L::SetActiveTable(L::LanguageCodeText(column).c_str());
    EXPECT_EQ(L::FormatPeriodsToCommas("1.2.3"), comma ? "1,2,3" : "1.2.3") << L::LanguageCodeText(column);
  }
}

TEST_F(Localization, DurationsAndKeyedFormats) {
  // The unit names are looked up as keys the table doesn't hold, so they show in braces. Seconds
  // are left out when zero, which leaves a trailing space, while zero minutes stay after an hour.
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Seconds keep the plural key even for 1, and
  // a duration of zero gives an empty text.
  EXPECT_EQ(L::TimeToString(59), "59 {Seconds}");
  EXPECT_EQ(L::TimeToString(3600), "1 {Hour} 0 {Minute} ");
  EXPECT_EQ(L::TimeToString(90061), "1 {Day} 1 {Hour} 1 {Minute} 1 {Seconds}");
  EXPECT_EQ(L::TimeToString(2 * 86400 + 7200 + 120), "2 {Days} 2 {Hours} 2 {Minutes} ");
  EXPECT_EQ(L::TimeToString(0), "");
  // Format takes a key, not a format text, and fills the active language's row, with a number here
  // and a text below.
  EXPECT_EQ(L::Format("Installing_App", 42), "Installing Vantor... (42%)");
  L::SetActiveTable("deDE");
  EXPECT_EQ(L::Format("ErrorCode", "TWKAPPBTS0000G"), "Hilfe: TWKAPPBTS0000G");
}

}  // namespace
