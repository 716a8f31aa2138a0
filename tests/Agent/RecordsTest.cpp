/*
 * Feeds small JSON answers to the readers that fill the agent's record types, then checks the
 * records and the object that holds them. A literal goes through Parsed, and its Object() is
 * handed to InitClassFromJsonObject for a first read or to UpdateClassFromJsonObject for a later
 * one. The first call reports whether the read succeeded, the second whether a value changed. The
 * GameData tests at the end follow a ServerData record through its holder, which puts a new record
 * in place instead of editing one that a caller may still hold.
 */
#include "Agent/GameData.h"
#include "Agent/Records.h"

#include "Support/Parsed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace Agent;

using TestSupport::Parsed;

// Two tests share this answer. Its values differ from the defaults of a fresh ServerData, so a key
// that is not read shows up as a failed comparison, and a first update with it has to report a
// change.
constexpr const char* kFullGame = R"({
  "install_dir": "/Games/Emberfall", "local_version": "1.2.3.4", "current_version": "1.2.4.0",
  "selected_locale": "enUS", "supports_multibox": true, "display_locales": ["enUS", "deDE"],
  "installed_locales": ["enUS"], "playable": true, "needs_rebase": true, "last_played": 1700000000123,
  "background_download_available": true, "background_download_complete": true, "update_progress": 0.25,
  "download_complete": true, "patch_application_complete": true, "update_method": "client update"})";

}  // namespace

TEST(ServerData, FirstReadFillsEveryKeyAndLeavesMissingOnesAlone) {
  ServerData data;
  ASSERT_TRUE(InitClassFromJsonObject(Parsed(kFullGame).Object(), data));
  EXPECT_EQ(data.installFolder, "/Games/Emberfall");
  EXPECT_EQ(data.localVersion, "1.2.3.4");
  EXPECT_EQ(data.currentVersion, "1.2.4.0");
  EXPECT_EQ(data.selectedLocale, "enUS");
  EXPECT_TRUE(data.supportsMultibox);
  EXPECT_EQ(data.displayLocales, (std::vector<std::string>{"enUS", "deDE"}));
  EXPECT_EQ(data.installedLocales, std::vector<std::string>{"enUS"});
  EXPECT_TRUE(data.playable && data.needsRebase && data.backgroundDownloadAvailable &&
              data.backgroundDownloadComplete && data.downloadComplete && data.patchApplicationComplete);
  // The value does not fit 32 bits, so a narrower field or conversion would fail here.
  EXPECT_EQ(data.lastPlayed, 1700000000123);
  EXPECT_EQ(data.updateProgress, 0.25);
  EXPECT_EQ(data.updateMethod, 1);
  EXPECT_FALSE(data.installed) << "set by the game poll, not by a key";
  EXPECT_FALSE(data.received);

  // Here the keys are missing or of the wrong JSON type. The read still succeeds, because
  // ServerData has no required key, and each such field stays at its default. The exception is
  // last_played, a number in either form: 1.5 loses its fraction and becomes 1.
  ServerData sparse;
  ASSERT_TRUE(InitClassFromJsonObject(
      Parsed(R"({"current_version": 7, "playable": "yes", "display_locales": "enUS", "last_played": 1.5})").Object(),
      sparse));
  EXPECT_EQ(sparse.localVersion, "0.0.0.0") << "a game answer without local_version keeps the default";
  EXPECT_EQ(sparse.currentVersion, "0.0.0.0") << "a number is not a version text";
  EXPECT_FALSE(sparse.playable);
  EXPECT_TRUE(sparse.displayLocales.empty());
  EXPECT_EQ(sparse.lastPlayed, 1);
  // With no update_method in the answer this is the default of a fresh record, the same value that
  // an unknown method name maps to.
  EXPECT_EQ(sparse.updateMethod, 2);
}

// The names match by exact case, so "Client Update" is as unknown as the empty text, and both give
// 2. A number or a missing key is no name at all and leaves the field alone. Each record starts at
// 5, a value that no name maps to, to tell "set to 2" from "not touched".
TEST(ServerData, UpdateMethodNamesMapToTheirValues) {
  struct Case {
    const char* answer;
    int32_t method;
  } const cases[] = {
      {R"({"update_method": "patch on demand"})", 0}, {R"({"update_method": "client update"})", 1},
      {R"({"update_method": "Client Update"})", 2},   {R"({"update_method": ""})", 2},
      {R"({"update_method": 1})", 5},                  {R"({})", 5},
  };
  for (const Case& c : cases) {
    ServerData first;
    first.updateMethod = 5;
    InitClassFromJsonObject(Parsed(c.answer).Object(), first);
    EXPECT_EQ(first.updateMethod, c.method) << c.answer;

    ServerData kept;
    kept.updateMethod = 5;
    // The record starts at 5, so a change is due exactly when the expected method is not 5. For
    // {"update_method": 1} the field keeps its 5 and the call returns false.
    EXPECT_EQ(UpdateClassFromJsonObject(Parsed(c.answer).Object(), kept), c.method != 5) << c.answer;
    EXPECT_EQ(kept.updateMethod, c.method) << c.answer;
  }
}

TEST(ServerData, UpdateCountsOnlyRealChangesAndNeverTouchesTheFlagsItDoesNotRead) {
  ServerData kept;
  kept.installed = true;
  kept.received = true;
  ASSERT_TRUE(UpdateClassFromJsonObject(Parsed(kFullGame).Object(), kept));
  EXPECT_TRUE(kept.installed);
  EXPECT_TRUE(kept.received);
  EXPECT_FALSE(UpdateClassFromJsonObject(Parsed(kFullGame).Object(), kept)) << "the same answer again";
  // Neither value has the type its field needs: 1 is not a boolean and null is not a text. Both
  // count as missing, so no change is reported and the earlier values survive.
  EXPECT_FALSE(UpdateClassFromJsonObject(Parsed(R"({"playable": 1, "local_version": null})").Object(), kept));
  EXPECT_TRUE(kept.playable);
  EXPECT_EQ(kept.localVersion, "1.2.3.4");
  // A list is replaced as a whole, not merged: {"enUS", "deDE"} becomes {"enUS"}, and losing an
  // element counts as a change.
  EXPECT_TRUE(UpdateClassFromJsonObject(Parsed(R"({"display_locales": ["enUS"]})").Object(), kept));
  EXPECT_EQ(kept.displayLocales, std::vector<std::string>{"enUS"});
}

TEST(ServerData, EqualComparesEveryFieldButTheReceivedMark) {
  ServerData a;
  ServerData b;
  // The mark is bookkeeping of the receiving side. If Equal looked at it, a record that had been
  // marked would differ from a fresh one with the same content, and SyncRemoteData would take it
  // as new.
  b.received = true;
  EXPECT_TRUE(a.Equal(b));
  b.installed = true;
  EXPECT_FALSE(a.Equal(b));
  // Starting over from a default record leaves the locale list as the single difference.
  b = ServerData();
  b.installedLocales = {"enUS"};
  EXPECT_FALSE(a.Equal(b));
  // Both sides get the same NaN and the list is emptied again, so the progress alone decides. NaN
  // compares unequal to itself, which means that such a record looks changed at every comparison.
  a.updateProgress = b.updateProgress = std::nan("");
  b.installedLocales.clear();
  EXPECT_FALSE(a.Equal(b)) << "a NaN progress is never equal";
}

// An update moves the current error to previousError before it reads the new one. That move
// happens on every call seen here and is not itself counted as a change.
TEST(InstallProgress, UpdateReadsEveryKeyAndKeepsThePreviousError) {
  const std::string answer = R"({"state": 1001, "error": 2410, "error_details": {"path": "/x", "why": "full"},
      "progress": 0.5, "playable_progress": 0.25, "time_playable": 30, "time_complete": 60, "download_rate": 1000,
      "download_remaining": 5000000000, "error_message": "disk full", "thresholds": [0.1, 0.9], "paused": true,
      "update_applied": true, "critical_update": true, "size": 6000000000, "download_total": [10, 20],
      "download_current": [5], "update_total": [1], "update_current": [0]})";
  InstallProgressInfo progress;
  // Set beforehand to make the move visible: 7 has to end up in previousError while 2410 from the
  // answer takes its place.
  progress.error = 7;
  ASSERT_TRUE(UpdateClassFromJsonObject(Parsed(answer).Object(), progress));
  EXPECT_EQ(progress.previousError, 7);
  EXPECT_EQ(progress.state, 1001);
  EXPECT_EQ(progress.error, 2410);
  EXPECT_EQ(progress.errorDetails, (StringMap{{"path", "/x"}, {"why", "full"}}));
  EXPECT_EQ(progress.progress, 0.5);
  EXPECT_EQ(progress.playableProgress, 0.25);
  EXPECT_EQ(progress.timePlayable, 30);
  EXPECT_EQ(progress.timeComplete, 60);
  EXPECT_EQ(progress.downloadRate, 1000);
  // Byte counts pass the 32-bit range, here and in size below, and must arrive without being cut.
  EXPECT_EQ(progress.downloadRemaining, 5000000000);
  EXPECT_EQ(progress.errorMessage, "disk full");
  EXPECT_EQ(progress.thresholds, (std::vector<double>{0.1, 0.9}));
  EXPECT_TRUE(progress.paused && progress.updateApplied && progress.criticalUpdate);
  EXPECT_EQ(progress.size, 6000000000);
  EXPECT_EQ(progress.downloadTotal, (std::vector<long long>{10, 20}));
  EXPECT_EQ(progress.downloadCurrent, std::vector<long long>{5});
  EXPECT_EQ(progress.updateTotal, std::vector<long long>{1});
  EXPECT_EQ(progress.updateCurrent, std::vector<long long>{0});

  // Nothing differs, so the result is false, yet previousError goes from 7 to 2410, since the
  // error is moved over again. A caller that compares the two errors sees a difference only until
  // the next update.
  EXPECT_FALSE(UpdateClassFromJsonObject(Parsed(answer).Object(), progress)) << "every value repeated";
  EXPECT_EQ(progress.previousError, progress.error);

  EXPECT_FALSE(UpdateClassFromJsonObject(Parsed(R"({"progress": "0.9"})").Object(), progress));
  EXPECT_EQ(progress.progress, 0.5) << "a progress given as a string is no change";

  // The text "/y" comes before the offending number, but the half-read map does not reach the
  // record: the details of the first answer stay complete.
  EXPECT_FALSE(UpdateClassFromJsonObject(Parsed(R"({"error_details": {"path": "/y", "code": 5}})").Object(),
                                         progress))
      << "a details object with a number fails its read and counts as missing";
  EXPECT_EQ(progress.errorDetails, (StringMap{{"path", "/x"}, {"why", "full"}}));

  // An empty object is a valid read, unlike the failed one above, and clears the map. The error
  // goes from 2410 to 0, and the old code remains readable in previousError.
  EXPECT_TRUE(UpdateClassFromJsonObject(Parsed(R"({"error": 0, "error_details": {}})").Object(), progress));
  EXPECT_EQ(progress.previousError, 2410);
  EXPECT_TRUE(progress.errorDetails.empty());
}

// The pid decides whether the read succeeds: it must be a JSON number that fits an int32_t, so
// "4321" and 1e12 are refused while 0 is accepted. The arguments are not split at blanks: "-a -b"
// stays one element. If they are missing or given as an array, the list holds one empty text;
// after a refused pid it holds nothing.
TEST(GameSession, ARequiredNumericPidAndTheArgumentsAsOneText) {
  struct Case {
    const char* session;
    bool read;
    int32_t pid;
    std::vector<std::string> arguments;
  } const cases[] = {
      {R"({"pid": 4321, "launch_path": "/A/Game", "launch_arguments": "-a -b"})", true, 4321, {"-a -b"}},
      {R"({"pid": 0})", true, 0, {""}},
      {R"({"pid": 12, "launch_arguments": ["-a"]})", true, 12, {""}},
      {R"({"launch_path": "/A/Game"})", false, 0, {}},
      {R"({"pid": "4321"})", false, 0, {}},
      {R"({"pid": 1e12})", false, 0, {}},
  };
  for (const Case& c : cases) {
    // The pointer starts out empty and the read creates the session. This also holds for a refused
    // pid, as the assertion below demands before the fields are looked at.
    Scoped<GameSession> session;
    EXPECT_EQ(InitClassFromJsonObject(Parsed(c.session).Object(), session), c.read) << c.session;
    ASSERT_TRUE(session) << c.session;
    EXPECT_EQ(session->pid, c.pid) << c.session;
    EXPECT_EQ(session->launchArguments, c.arguments) << c.session;
  }

  ParsedData body = Parsed(R"({"s": {"pid": 9, "launch_path": "/p"}, "t": 5})");
  Scoped<GameSession> session = MakeScoped<GameSession>();
  // Same reader, reached through a member name and with a session that already exists. A member
  // that is not an object, such as the 5 under "t", makes it return false.
  EXPECT_TRUE(ParsedData::GetObject(body.Object(), "s", session));
  EXPECT_EQ(session->launchPath, "/p");
  EXPECT_FALSE(ParsedData::GetObject(body.Object(), "t", session));
}

// Of the six elements three survive. The empty object, the one whose first member is a number and
// the bare text "x" are left out without failing the list, and "other" is ignored because it comes
// second in its element.
TEST(OperationList, EachElementIsItsFirstMemberWithAStringUri) {
  ParsedData body = Parsed(R"({"operations": [{"install": "/install/ef/1"}, {}, {"version": 5}, "x",
      {"update": "/update/ef", "other": "/o"}, {"gamesession": "/gamesession/2"}]})");
  std::vector<OperationInfo> operations;
  ASSERT_TRUE(body.GetObjectList("operations", operations));
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(operations[0].name, "install");
  EXPECT_EQ(operations[0].uri, "/install/ef/1");
  EXPECT_EQ(operations[1].name, "update");
  EXPECT_EQ(operations[1].uri, "/update/ef");
  EXPECT_EQ(operations[2].name, "gamesession");

  // The vector still holds the three operations from above. A list without a usable element
  // returns false and also empties the vector, so old operations cannot be mistaken for new ones.
  ParsedData nothing = Parsed(R"({"operations": [{}, {"a": 1}]})");
  EXPECT_FALSE(nothing.GetObjectList("operations", operations));
  EXPECT_TRUE(operations.empty());
}

// The map is emptied before reading, so "old" is gone even though the read fails. Members read
// before the failure stay: "a" is kept, "b" stops the loop and "c" is not reached. Callers that
// need all or nothing must look at the result.
TEST(StringMapRead, TakesMembersInOrderAndStopsAtTheFirstNonString) {
  StringMap map{{"old", "x"}};
  EXPECT_FALSE(InitClassFromJsonObject(Parsed(R"({"a": "1", "b": 2, "c": "3"})").Object(), map));
  EXPECT_EQ(map, (StringMap{{"a", "1"}}));
  EXPECT_TRUE(InitClassFromJsonObject(Parsed("{}").Object(), map));
  EXPECT_TRUE(map.empty());
}

TEST(Records, InstallTypesRunningStatesAndRequirements) {
  EXPECT_STREQ(GetInstallTypeStr(InstallTorrent), "torrent");
  EXPECT_STREQ(GetInstallTypeStr(InstallDisk), "disk");
  // The cast makes a value beyond the two named types. It gives an empty text and not a null
  // pointer, so the result can go straight into a body.
  EXPECT_STREQ(GetInstallTypeStr(static_cast<InstallType>(2)), "");
  // The running states are not one range: 1004 lies between two of them and does not count, so a
  // comparison of bounds would be wrong.
  for (int state : {1001, 1002, 1003, 1005}) EXPECT_TRUE(IsRunningState(state)) << state;
  for (int state : {0, 1000, 1004, 1009, 1100, 1200}) EXPECT_FALSE(IsRunningState(state)) << state;

  InstallSystemRequirements requirements;
  // A preset value shows that a member of the wrong type is skipped, not cleared, and does not
  // fail the read.
  requirements.cpu = "kept";
  EXPECT_TRUE(InitClassFromJsonObject(Parsed(R"({"os": "10.6", "memory": "2 GB", "cpu": 3})").Object(),
                                      requirements));
  EXPECT_EQ(requirements.os, "10.6");
  EXPECT_EQ(requirements.memory, "2 GB");
  EXPECT_EQ(requirements.cpu, "kept");
}

// The text keeps the case it was given, while hash and equality ignore it. "EF" and "ef" therefore
// name the same game data although their texts differ.
TEST(GameData, DescriptorIsTheCaseInsensitiveHashOfItsText) {
  GameData ef("EF");
  EXPECT_EQ(ef.Descriptor().text, "game data EF");
  EXPECT_FALSE(ef.Descriptor().flag);
  EXPECT_EQ(ef.Descriptor(), GameData::MakeDescriptor("ef"));
  EXPECT_EQ(ef.Descriptor().hash, GetHash("GAME DATA EF"));
  EXPECT_NE(ef.Descriptor(), GameData::MakeDescriptor("ef2"));
  EXPECT_EQ(ef.GetServerData()->localVersion, "0.0.0.0");
  EXPECT_EQ(ef.GetRequestInfo()->installType, InstallTorrent);
}

TEST(GameData, SyncRemoteDataTakesOnlyADifferentRecordButMarksItReceived) {
  auto game = MakeScoped<GameData>("ef");
  // Holding on to the first record lets the test check below that marking the data as received did
  // not write into it.
  const Scoped<ServerData> original = game->GetServerData();

  // A default record equals the one the game starts with. The call returns false and does not
  // adopt the pointer, but an answer did arrive, so the game's own record is marked all the same.
  Scoped<ServerData> same = MakeScoped<ServerData>();
  EXPECT_FALSE(game->SyncRemoteData(same));
  EXPECT_TRUE(game->GetServerData()->received);
  EXPECT_NE(game->GetServerData().Get(), same.Get()) << "an equal record is not taken";
  EXPECT_FALSE(original->received) << "a record handed out is never changed";

  Scoped<ServerData> different = MakeScoped<ServerData>();
  different->installed = true;
  EXPECT_TRUE(game->SyncRemoteData(different));
  // A differing record is adopted by pointer, not copied. The mark is therefore set on the
  // caller's own object, as the next check shows.
  EXPECT_EQ(game->GetServerData().Get(), different.Get());
  EXPECT_TRUE(different->received);

  // The adopted record already has installed set, so there is nothing to change. SyncPlayable
  // changes its field once and then has nothing left to do either.
  EXPECT_FALSE(game->SyncInstalled(true));
  EXPECT_TRUE(game->SyncPlayable(true));
  EXPECT_FALSE(game->SyncPlayable(true));
  EXPECT_FALSE(different->playable) << "the change went to a copy";
  EXPECT_TRUE(game->GetServerData()->playable);

  const Scoped<ServerData> before = game->GetServerData();
  EXPECT_TRUE(game->UpdateServerData(Parsed(R"({"local_version": "2.0.0.0"})").Object()));
  EXPECT_FALSE(game->UpdateServerData(Parsed(R"({"local_version": "2.0.0.0"})").Object()));
  EXPECT_EQ(before->localVersion, "0.0.0.0");
  EXPECT_EQ(game->GetServerData()->localVersion, "2.0.0.0");
  game->SetReceived(false);
  EXPECT_FALSE(game->GetServerData()->received);
}
