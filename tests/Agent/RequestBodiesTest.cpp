/*
 * Compares the JSON request bodies and resource paths with the exact text expected. Each writer
 * fills a string given by the caller and replaces what it held, which some tests show by starting
 * from "old". Values are escaped on the way in, so a uid or title cannot add members of its own.
 * The form, launch and register writers also decide which members to leave out, and their tables
 * pair an input with the full body.
 */
#include "Agent/RequestBodies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Agent;

LocalRequestInfo Answers() { return LocalRequestInfo(); }

}  // namespace

// Spacing is part of what is compared: the shortcut body has blanks around its colons, the default
// body has none, and the backfill body has one before its boolean. A change that yields equal JSON
// with other blanks fails here.
TEST(RequestBodies, PatternBodiesKeepTheirLayout) {
  std::string out = "old";
  WriteDefaultBody(out, "ef");
  EXPECT_EQ(out, R"({"uid":"ef"})");
  WriteShortcutBody(out, "ef", "Emberfall");
  EXPECT_EQ(out, R"({"uid" : "ef","title" : "Emberfall"})");
  WriteBackfillBody(out, "ef", false);
  EXPECT_EQ(out, R"({"uid":"ef","background_download": false})");
  WriteBackfillBody(out, "ef", true);
  EXPECT_EQ(out, R"({"uid":"ef","background_download": true})");
  EXPECT_STREQ(kResumeBody, R"({"paused": false})");
}

TEST(RequestBodies, NoValueCanChangeTheMembers) {
  std::string out;
  // This uid tries to close its text and open a second "uid" member. With the quotes escaped it
  // stays one value.
  WriteDefaultBody(out, R"(ef","uid":"other)");
  EXPECT_EQ(out, R"({"uid":"ef\",\"uid\":\"other"})");
  WriteShortcutBody(out, "a\\b", "T\"itle\n\x01");
  EXPECT_EQ(out, R"({"uid" : "a\\b","title" : "T\"itle\n\u0001"})");
  const std::string longTitle(5000, 'x');
  WriteShortcutBody(out, "ef", longTitle);
  EXPECT_EQ(out, R"({"uid" : "ef","title" : ")" + longTitle + "\"}") << "a long value is never cut";
}

// The dataset is a list read by position: install type, "mac", uid, locale, and "encrypted" at the
// end only when the flag is set. An empty locale keeps its place as "", otherwise "encrypted"
// would move up into the locale's slot.
TEST(RequestBodies, InstallBodyCarriesTheInstructionsDataset) {
  std::string out;
  WriteInstallBody(out, "ef", "http://patch.example/ef", "EF", InstallDisk, "enUS", false);
  EXPECT_EQ(out,
            R"({"uid":"ef","instructions_patch_url":"http://patch.example/ef","instructions_product":"EF",)"
            R"("instructions_dataset":["disk","mac","ef","enUS"]})");
  WriteInstallBody(out, "ef", "u", "p", InstallTorrent, "", true);
  EXPECT_EQ(out,
            R"({"uid":"ef","instructions_patch_url":"u","instructions_product":"p",)"
            R"("instructions_dataset":["torrent","mac","ef","","encrypted"]})");
}

// Empty texts and false flags leave their members out. The tome member differs: the install type
// picks its name, tome_torrent or tome_path, and it is written even with an empty source. A type
// other than these two writes none.
TEST(RequestBodies, FormAnswersCarryOnlyWhatWasAnswered) {
  struct Case {
    const char* name;
    void (*fill)(LocalRequestInfo&);
    const char* body;
  } const cases[] = {
      {"all empty, torrent", [](LocalRequestInfo&) {}, R"({"tome_torrent":""})"},
      {"the example of the disk install",
       [](LocalRequestInfo& a) {
         a.installFolder = "/Applications/Emberfall";
         a.eulaAccepted = true;
         a.primaryLanguage = "enUS";
         // The primary language goes first and is taken out of the rest, which keeps its order:
         // deDE, enUS, frFR with enUS as primary gives enUS, deDE, frFR.
         a.languages = {"deDE", "enUS", "frFR"};
         a.installType = InstallDisk;
       },
       R"({"game_dir":"/Applications/Emberfall","eula":true,"language":["enUS","deDE","frFR"],"tome_path":""})"},
      {"no primary language, no language member",
       [](LocalRequestInfo& a) {
         // Without a primary language the list is dropped as a whole, even though it is not empty.
         a.languages = {"deDE"};
         a.installType = 2;
       },
       R"({})"},
      {"every answer",
       [](LocalRequestInfo& a) {
         a.installFolder = "/G";
         a.eulaAccepted = true;
         a.primaryLanguage = "deDE";
         // Only repeats of the primary language are removed; frFR appears twice in the body
         // because it is listed twice.
         a.languages = {"frFR", "deDE", "frFR"};
         a.audioLocale = "deDE";
         a.locale = "enGB";
         a.shortcut = "desktop";
         a.authenticationKey = "KEY";
         a.finalized = true;
         a.installType = InstallTorrent;
         a.tomeSource = "magnet:t";
         // The level is set here but has no member in the expected body.
         a.expansionLevel = 3;
       },
       R"({"game_dir":"/G","eula":true,"language":["deDE","frFR","frFR"],"selected_locale_audio":"deDE",)"
       R"("selected_locale":"enGB","shortcut":"desktop","authentication_key":"KEY","finalized":true,)"
       R"("tome_torrent":"magnet:t"})"},
  };
  for (const Case& c : cases) {
    LocalRequestInfo answers = Answers();
    c.fill(answers);
    std::string out = "old";
    FormHandshakingJson(out, answers);
    EXPECT_EQ(out, c.body) << c.name;
  }
}

// The game's uid overrides whatever the instructions say. An existing uid is replaced where it
// stands, a repeated one is dropped, and a missing one is appended last. Text that is no JSON
// object returns false but still leaves a body with the uid alone.
TEST(RequestBodies, RegisterBodyTakesTheInstructionsAndTheGamesUid) {
  struct Case {
    const char* url;
    const char* text;
    bool readable;
    const char* body;
  } const cases[] = {
      {"file:///Games/EF/.instructions", "", true, R"({"instructions_url":"file:///Games/EF/.instructions","uid":"ef"})"},
      {"", R"({"uid": "other", "path": "/Games/EF"})", true, R"({"uid":"ef","path":"/Games/EF"})"},
      {"", R"({"path": "/Games/EF", "nested": {"a": [1, 2.5, null]}})", true,
       R"({"path":"/Games/EF","nested":{"a":[1,2.5,null]},"uid":"ef"})"},
      {"", R"({"uid": "x", "p": 1, "uid": "y"})", true, R"({"uid":"ef","p":1})"},
      {"", "not json", false, R"({"uid":"ef"})"},
      {"", "[1]", false, R"({"uid":"ef"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(FormRegisterRequestJson(out, c.url, c.text, "ef"), c.readable) << c.text;
    EXPECT_EQ(out, c.body) << c.text;
  }
}

// An empty argument list and an unset 64-bit flag are left out, not written as [] or false.
// Arguments stay separate elements, with their quotes escaped.
TEST(RequestBodies, LaunchBodyCarriesArgumentsAndTheSixtyFourBitWish) {
  GameSession launch;
  std::string out;
  WriteLaunchBody(out, "ef", launch);
  EXPECT_EQ(out, R"({"uid":"ef"})");
  launch.launchArguments = {"--lang=enUS", "-x \"y\""};
  launch.run64bit = true;
  WriteLaunchBody(out, "ef", launch);
  EXPECT_EQ(out, R"({"uid":"ef","launch_arguments":["--lang=enUS","-x \"y\""],"run64bit":true})");
}

// Encoding works on UTF-8 bytes, so é becomes %C3%A9. Points are encoded for "..", since a bare
// ".." would be resolved as a step up and turn the path into its parent.
TEST(RequestBodies, ResourcePathsEncodeTheUid) {
  struct Case {
    const char* uid;
    const char* path;
  } const cases[] = {
      {"ef", "/game/ef"},       {"vantor_2-x~", "/game/vantor_2-x~"}, {"..", "/game/%2E%2E"},
      {"a/b?c#d", "/game/a%2Fb%3Fc%23d"}, {"é %", "/game/%C3%A9%20%25"}, {"", "/game/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResourcePath("/game", c.uid), c.path) << c.uid;
}
