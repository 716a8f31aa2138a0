// Every operation end to end against the stand-in agent as a process: an
// install with its form, a refused and an accepted answer, its progress and
// its end; an update with a rebase; the agent's own update; a version check
// that finds a patch; a game session of the desktop client and its end; an
// uninstall; a registration; a background download paused and resumed; a
// shortcut.
#include "Agent/AgentManagerImpl.h"
#include "Agent/Operations.h"

#include "Support/ManagerFixture.h"
#include "Support/RecordingContext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using Standin::Journal::Entry;
using TestSupport::IsError;
using TestSupport::Notification;
using TestSupport::RecordingContext;
using TestSupport::Shown;

// A member of a journal line that the entry does not read itself.
std::string Member(const Entry& entry, const std::string& name) {
  // A name the entry does not have gives an empty string, so callers can compare without a check.
  const auto found = entry.other.find(name);
  return found == entry.other.end() ? std::string() : found->second;
}

// Has waits for a notification, while Index looks one up among those already recorded; a test
// waits for the last event and then compares positions. OperationStatus carries operation * 10 +
// phase as its number, where the tests use 0 for idle, 1 for running and 2 for paused.
class OperationsTest : public TestSupport::ManagerFixture {
 protected:
  bool Has(const std::string& name, const std::string& uid) {
    return listener_.WaitFor([&](const Notification& n) { return n.name == name && n.uid == uid; });
  }
  int Index(const std::string& name, const std::string& uid) {
    return listener_.IndexOf([&](const Notification& n) { return n.name == name && n.uid == uid; });
  }
  // Whether the poll of the key is back to no polling (within the bound).
  bool PollStopped(const std::string& key) {
    // Polls are looked up by the hash of their key, such as "ef Update"; a key without a policy
    // gives false at once. kNoPolling is widened to 64 bits before it is multiplied by 1000, so
    // the product in microseconds cannot overflow a 32-bit type.
    const auto poll = manager_->GetPolicy(Agent::ResourceHash::Of(key));
    return poll && TestSupport::Eventually(
                       [&] { return poll->IntervalMicroseconds() == uint64_t{Agent::kNoPolling} * 1000; });
  }
  // The lines an operation of the agent went through.
  std::vector<std::string> States(const std::string& kind, const std::string& uid) {
    // Kept in journal order, so a run can be compared as a sequence, such as started, paused,
    // resumed, finished.
    std::vector<std::string> states;
    for (const Entry& e : agent().Journal()) {
      if (e.event == "operation" && Member(e, "kind") == kind && e.uid == uid) states.push_back(Member(e, "state"));
    }
    return states;
  }
};

}  // namespace

// The agent refuses the first answer because of its folder and the form comes back; the second
// answer is accepted, and the install then runs and is polled to its end.
TEST_F(OperationsTest, AnInstallAsksItsFormTakesARefusedThenAnAcceptedAnswerAndEnds) {
  StartWith(R"({"install": {"duration_ms": 800, "refuse": 1, "refuse_field": "game_dir", "refuse_error": 2}})");
  RecordingContext context("ef", "http://patch.example/ef", "EF", "enUS", "eu", Agent::InstallDisk);
  // The form has already been recorded when this runs: Forms() has size 1 on the first call and 2
  // on the second, which is how the callback tells the two rounds apart.
  context.onForm = [&](const Agent::Scoped<Agent::InstallForm>& form) {
    Agent::ParsedData answers;
    if (context.Forms().size() == 1) {
      // Joined without a separator, so the default path has to end in one; the check for ef/ef.app
      // further down relies on the same.
      answers.SetString("game_dir", form->installPath.defaultPath + form->installPath.dirname);
      answers.SetBoolean("eula", true);
      answers.SetString("primary_language", "enUS");
      answers.SetBoolean("finalized", true);
    } else {
      // Says nothing about folder, licence or language, yet the second POST must have the same
      // body as the first: the manager keeps the earlier answers and adds to them.
      answers.SetBoolean("force_interrupt", true);  // the same answers once more
    }
    manager_->ModifyConfiguration("ef", answers);
  };
  ASSERT_TRUE(manager_->RegisterInstallation(&context));
  ASSERT_TRUE(Has("UpdateComplete", "ef")) << Shown(agent().Requests());

  const auto calls = context.Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "ContextInitialized");
  EXPECT_EQ(calls[1], "InstallFormRequest");
  EXPECT_EQ(calls[2], "InstallFormRequest") << "the refused answers come back with the form";
  EXPECT_EQ(calls[3], "InstallStarted");
  const auto forms = context.Forms();
  EXPECT_EQ(forms[0]->installPath.requiredSpace, 104857600);
  EXPECT_EQ(forms[0]->language.list, (std::vector<std::string>{"enUS", "deDE", "frFR"}));
  EXPECT_EQ(forms[1]->installPath.error, 2) << "the agent's verdict on the folder";

  const auto creates = Requests("POST", "/install");
  ASSERT_EQ(creates.size(), 1u);
  // The dataset is made from the context's install type, uid and locale, with "mac" in between.
  // The region, eu, does not appear in the request.
  EXPECT_EQ(creates[0].body,
            R"({"uid":"ef","instructions_patch_url":"http://patch.example/ef","instructions_product":"EF",)"
            R"("instructions_dataset":["disk","mac","ef","enUS"]})");
  const auto answers = Requests("POST", "/install/ef");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 202);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].body, answers[0].body);
  // The answers gave primary_language alone; the body turns it into a language list of one.
  EXPECT_NE(answers[0].body.find(R"("eula":true,"language":["enUS"])"), std::string::npos) << answers[0].body;
  EXPECT_FALSE(Requests("GET", "/install/ef").empty()) << "the progress was polled";

  const int started = Index("InstallStarted", "ef");
  const int progress = Index("InstallProgress", "ef");
  const int complete = Index("UpdateComplete", "ef");
  EXPECT_LT(started, progress);
  EXPECT_LT(progress, complete);
  EXPECT_EQ(listener_.Of("UpdateComplete")[0].number, 1) << "a first install";
  EXPECT_TRUE(listener_.Of("UpdateFailed").empty());
  EXPECT_TRUE(listener_.WaitFor([](const Notification& n) { return n.name == "UpdateGameData" && n.uid == "ef"; }));
  EXPECT_TRUE(TestSupport::Eventually(
      [&] { return manager_->FindGame("ef")->Record()->GetServerData()->installed; }))
      << "the game poll sees it installed";
  EXPECT_TRUE(std::filesystem::exists(forms[0]->installPath.defaultPath + "ef/ef.app"));
  EXPECT_TRUE(PollStopped("ef Update")) << "no poll outlives the install";
  // The worker stops before the context goes, as the installer does it.
  manager_->Shutdown();
  manager_->UnregisterInstallation(&context);
}

TEST_F(OperationsTest, AnInstallationIsRefusedForAGameAlreadyInstalledOrRegistered) {
  StartWith(R"({"games": {"ef": {"installed": true}}})");
  // Differs from the agent's uid in letter case alone, which is not enough to make it another
  // game.
  RecordingContext installed("EF", "u", "p", "enUS", "eu", Agent::InstallTorrent);
  EXPECT_FALSE(manager_->RegisterInstallation(&installed)) << "the agent's \"ef\"";
  EXPECT_TRUE(installed.Calls().empty()) << "nothing is called on it";

  // Without a url and a product there is nothing to create the install with. The request is held
  // back until RegisterInstallInstructions supplies both.
  RecordingContext first("wow", "", "", "", "", Agent::InstallTorrent);
  RecordingContext second("WoW", "", "", "", "", Agent::InstallTorrent);
  ASSERT_TRUE(manager_->RegisterInstallation(&first));
  EXPECT_EQ(first.Calls().front(), "ContextInitialized") << "on the registering thread, at once";
  EXPECT_FALSE(manager_->RegisterInstallation(&second));
  ASSERT_TRUE(first.WaitFor("RequestGameInstructions")) << "no instructions: the context is asked for them";
  EXPECT_TRUE(Requests("POST", "/install").empty()) << "nothing to install from, nothing sent";
  manager_->RegisterInstallInstructions("wow", "WOW", "http://patch.example/wow");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.verb == "POST" && e.path == "/install"; }));
  EXPECT_NE(Requests("POST", "/install")[0].body.find(R"("instructions_patch_url":"http://patch.example/wow")"),
            std::string::npos);
  manager_->Shutdown();  // the worker stops before the contexts go
  // The uid matches the entry of first, letter case aside, but that entry belongs to another
  // context object. Removal goes by the object, so first stays registered.
  manager_->UnregisterInstallation(&second);  // not its registration: nothing changes
  EXPECT_EQ(manager_->FindInstallation("WOW"), &first) << "letter case aside";
  manager_->UnregisterInstallation(&first);
  EXPECT_EQ(manager_->FindInstallation("wow"), nullptr);
}

// The rebase runs inside the update: its start and end fall before UpdateComplete, and
// UpdateStarted is not repeated for it.
TEST_F(OperationsTest, AnUpdateWithARebaseReportsItsStartAndEnd) {
  StartWith(R"({"games": {"ef": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"}},
               "update": {"duration_ms": 1500, "rebase": true}})");
  manager_->StartUpdate("ef", true);
  ASSERT_TRUE(Has("UpdateComplete", "ef")) << Shown(agent().Requests());
  ASSERT_EQ(Requests("POST", "/update").size(), 1u);
  EXPECT_EQ(Requests("POST", "/update")[0].body, R"({"uid":"ef"})");
  const int updateStarted = Index("UpdateStarted", "ef");
  const int rebaseStarted = Index("RebaseStarted", "ef");
  const int rebaseComplete = Index("RebaseComplete", "ef");
  const int complete = Index("UpdateComplete", "ef");
  // Checked on its own, because a missing notification has an index below 0 and would still pass
  // as coming before RebaseComplete.
  ASSERT_GE(rebaseStarted, 0) << "state 1002 on an installed game";
  EXPECT_LT(updateStarted, complete);
  EXPECT_LT(rebaseStarted, rebaseComplete);
  EXPECT_LT(rebaseComplete, complete);
  EXPECT_EQ(listener_.Of("UpdateStarted").size(), 1u);
  EXPECT_EQ(listener_.Of("UpdateComplete")[0].number, 0) << "an update, not a first install";
}

// The agent's update has a uid of its own and its progress is read from /agent, the same resource
// as the status, so the GETs counted below serve both.
TEST_F(OperationsTest, TheAgentsOwnUpdateIsPolledToItsEnd) {
  StartWith(R"({"agent_update": {"duration_ms": 900, "final_state": 1200}})");
  manager_->UpdateAgent();
  ASSERT_TRUE(Has("UpdateComplete", Agent::kAgentUpdateUid)) << Shown(agent().Requests());
  EXPECT_FALSE(listener_.Of("InstallProgress").empty());
  for (const Notification& n : listener_.Of("InstallProgress")) EXPECT_EQ(n.uid, Agent::kAgentUpdateUid);
  EXPECT_GE(Requests("GET", "/agent").size(), 3u) << "the status, then the update's polls";
  const auto poll = manager_->GetPolicy(Agent::ResourceHash::Of("tarnwick_update_agent Update"));
  ASSERT_TRUE(poll);
  // 300,000,000 microseconds are 300 seconds. Unlike a game's update, whose poll stops, this one
  // falls back to a slow interval and stays in place.
  EXPECT_TRUE(TestSupport::Eventually([&] { return poll->IntervalMicroseconds() == 300'000'000u; }))
      << "over: back to every 5 minutes";
  manager_->UpdateAgent();  // the same operation, its poll made due once more
  // The same pointer shows that a second call reuses the existing poll instead of adding another.
  EXPECT_EQ(manager_->GetPolicy(Agent::ResourceHash::Of("tarnwick_update_agent Update")).Get(), poll.Get());
}

// The first version checks come without a call from the test, one for ef and one for sc.
// VersionGame then makes the third POST, so index 2 is the one asked for.
TEST_F(OperationsTest, AVersionCheckOfAGameBehindItsBuildFindsAPatch) {
  StartWith(R"({"games": {"ef": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.2.0.0"},
                          "sc": {"installed": true}}})");
  ASSERT_TRUE(Has("PatchAvailable", "ef"));
  EXPECT_EQ(listener_.Of("PatchAvailable")[0].text, "1.2.0.0");
  // The first check of sc over (its answer read, the operation idle), a new
  // one is asked for.
  const auto version = manager_->FindGame("sc")->FindOperation(Agent::AgentOpVersion);
  // A check asked for while the first is still under way might not get a POST of its own, so both
  // the answer and the idle phase are awaited.
  ASSERT_TRUE(TestSupport::Eventually(
      [&] { return !Requests("GET", "/version/sc").empty() && version->Phase() == Agent::PhaseIdle; }));
  manager_->VersionGame("sc");
  ASSERT_TRUE(TestSupport::Eventually([&] { return Requests("POST", "/version").size() == 3; }))
      << Shown(agent().Requests());
  EXPECT_EQ(Requests("POST", "/version")[2].body, R"({"uid":"sc"})");
  EXPECT_TRUE(listener_.Of("PatchAvailable").size() == 1 && listener_.Of("PatchAvailable")[0].uid == "ef")
      << "an up-to-date game has none";
}

// Follows the arguments over three stations: the body sent to the agent, the agent's launch entry
// and the journal of the started client itself. They must arrive split as they were given and in
// the same order.
TEST_F(OperationsTest, AGameSessionStartsTheClientWithItsCommandLineAndEndsWithIt) {
  StartWith(R"({"games": {"vantor": {"installed": true}}})");
  const std::vector<std::string> commandLine{"--foo=bar", "--install", "--game=ef", "--installlocale=enUS"};
  manager_->LaunchGame("vantor", commandLine);
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "vantor" && n.number == Agent::AgentOpExecute * 10 + 1;
  })) << "running";
  ASSERT_TRUE(WaitForEvent("launch"));
  Entry launch;
  for (Entry& e : agent().Journal()) {
    if (e.event == "launch") launch = e;
  }
  EXPECT_EQ(launch.arguments, commandLine) << "each element one argument, as it stands";
  // The client keeps its journal beside its bundle, so the folder is taken from the launch entry.
  const std::string clientJournal = std::filesystem::path(launch.bundle).parent_path() / "Vantor.journal";
  ASSERT_TRUE(TestSupport::Eventually([&] { return !Standin::Journal::ReadEntries(clientJournal).empty(); }));
  EXPECT_EQ(Standin::Journal::ReadEntries(clientJournal)[0].arguments, commandLine);
  EXPECT_EQ(Requests("POST", "/gamesession")[0].body,
            R"({"uid":"vantor","launch_arguments":["--foo=bar","--install","--game=ef","--installlocale=enUS"]})");

  // The client quits: the next look at the sessions ends the operation.
  std::ofstream(std::filesystem::path(launch.bundle).parent_path() / "Vantor.quit").put('\n');
  // The quit file is closed by now, as the temporary stream ends with its statement. Phase 0 is
  // idle, so this waits for the session's end to reach the manager.
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "vantor" && n.number == Agent::AgentOpExecute * 10 + 0;
  })) << Shown(agent().Requests());
  EXPECT_FALSE(Requests("POST", "/version").empty()) << "a launch asks the version too";
}

// The second call may come before the first launch has gone out. Both launches keep their own
// arguments and get their own POST; the later one does not replace the earlier.
TEST_F(OperationsTest, TwoLaunchesQueuedOneAfterTheOtherGoOutOneAfterTheOther) {
  StartWith(R"({"games": {"vantor": {"installed": true}}})");
  manager_->LaunchGame("vantor", {"--first"});
  manager_->LaunchGame("vantor", {"--second"});
  ASSERT_TRUE(TestSupport::Eventually([&] { return Requests("POST", "/gamesession").size() == 2; }))
      << Shown(agent().Requests());
  const auto posts = Requests("POST", "/gamesession");
  EXPECT_NE(posts[0].body.find("--first"), std::string::npos);
  EXPECT_NE(posts[1].body.find("--second"), std::string::npos);
}

// Two resources go: the game itself and its install resource. The record starts anew afterwards,
// so installed is false and the local version is back at 0.0.0.0.
TEST_F(OperationsTest, AnUninstallEndsInGameUninstalledAndDropsTheInstallResource) {
  StartWith(R"({"games": {"ef": {"installed": true}}})");
  manager_->UninstallGame("ef");
  ASSERT_TRUE(Has("GameUninstalled", "ef")) << Shown(agent().Requests());
  EXPECT_EQ(Requests("DELETE", "/game/ef").size(), 1u);
  EXPECT_FALSE(Requests("DELETE", "/install/ef").empty());
  const auto data = manager_->FindGame("ef")->Record()->GetServerData();
  EXPECT_FALSE(data->installed);
  EXPECT_EQ(data->localVersion, "0.0.0.0") << "a fresh record";
}

TEST_F(OperationsTest, AnUninstallOfAGameTheAgentDoesNotKnowIsError2421ThenIdle) {
  StartWith(R"({})");
  manager_->UninstallGame("ghost");
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "ghost", 2421); }));
  const auto uninstall = manager_->FindGame("ghost")->FindOperation(Agent::AgentOpUninstall);
  // Idle has to be reached before the poll is interrupted, or that pass might still belong to the
  // first request.
  ASSERT_TRUE(TestSupport::Eventually([&] { return uninstall->Phase() == Agent::PhaseIdle; }))
      << "reported, then idle";
  // A pass of its poll now sends nothing: no empty request, no second report.
  manager_->Handler()->Interrupt(uninstall->GetPolicyDescriptor());
  // The marker is a request with a path of its own. Once it shows up in the journal, the worker
  // has gone through a turn after the interrupt, so a repeated DELETE would already be there to
  // count.
  manager_->SimpleCommand("/gamesession/marker", "");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.path == "/gamesession/marker"; }));
  EXPECT_EQ(Requests("DELETE", "/game/ghost").size(), 1u);
  EXPECT_EQ(listener_.Of("ErrorReported").size(), 1u);
  EXPECT_TRUE(listener_.Of("GameUninstalled").empty());

  // The same error for the same game is reported again, since it answers a new request: two
  // requests, two reports.
  manager_->UninstallGame("ghost");  // asked again, answered again
  ASSERT_TRUE(TestSupport::Eventually([&] { return listener_.Of("ErrorReported").size() == 2; }));
  EXPECT_EQ(Requests("DELETE", "/game/ghost").size(), 2u);
}

TEST_F(OperationsTest, AnOperationWithoutARequestToMakeSendsNothingAndGoesIdle) {
  StartWith(R"({"games": {"vantor": {"installed": true}}})");
  // A game session started with no launch queued has nothing to create.
  const auto launch = manager_->FindGame("vantor")->StartOperation(Agent::AgentOpExecute);
  ASSERT_TRUE(TestSupport::Eventually([&] { return launch->Phase() == Agent::PhaseIdle; }));
  manager_->SimpleCommand("/gamesession/marker", "");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.path == "/gamesession/marker"; }));
  EXPECT_TRUE(Requests("POST", "/gamesession").empty()) << Shown(agent().Requests());
  // An operation that had nothing to create but sent something anyway would show here as a request
  // with an empty verb, an empty path or a bare slash.
  for (const Entry& e : agent().Requests()) {
    EXPECT_TRUE(!e.verb.empty() && !e.path.empty() && e.path != "/") << Shown({e});
  }
}

TEST_F(OperationsTest, ARegistrationRunsFrom1008To1009AndTheGameIsFetchedAgain) {
  StartWith(R"({"register": {"duration_ms": 800}})");
  TestSupport::TempDir folder;
  ASSERT_TRUE(Standin::Agent::CopyClientBundle(folder / "Vantor.app"));
  manager_->RegisterGame("vantor", R"({"install_dir": ")" + folder.path() + R"("})");
  // The registration takes 800 ms, which leaves time for a poll to see state 1008 before it is
  // over.
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return n.name == "StatusChanged" && n.number == 1008; }));
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "vantor" && n.number == Agent::AgentOpRegister * 10 + 0;
  })) << Shown(agent().Requests());
  // The uid is added behind the members already in the instructions. The space after the colon is
  // gone from the body, so the given text was parsed and written anew rather than passed through.
  EXPECT_EQ(Requests("POST", "/register")[0].body, R"({"install_dir":")" + folder.path() + R"(","uid":"vantor"})");
  EXPECT_TRUE(TestSupport::Eventually(
      [&] { return manager_->FindGame("vantor")->Record()->GetServerData()->installed; }))
      << "the registered game is fetched at once";
  const auto registration = manager_->FindGame("vantor")->FindOperation(Agent::AgentOpRegister);
  // The cast relies on AgentOpRegister naming a RegisterOperation, the type that has ResultUri.
  // The result names the game resource that is fetched again.
  EXPECT_EQ(static_cast<Agent::RegisterOperation&>(*registration).ResultUri(), "/game/vantor");
}

TEST_F(OperationsTest, RegisterInstructionsThatAreNoJsonAreTheRegistrationsError) {
  StartWith(R"({})");
  manager_->RegisterGame("vantor", "install_dir=/Games");
  // The text fails before anything is sent: the error comes under the game's uid, the operation
  // goes idle, and no POST leaves. The idle phase is awaited first, so the check for a missing
  // POST does not come too early.
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "vantor", 2300); }));
  EXPECT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "vantor" && n.number == Agent::AgentOpRegister * 10 + 0;
  }));
  EXPECT_TRUE(Requests("POST", "/register").empty());
  manager_->SearchUnregisteredGame("vantor", "");  // empty texts do nothing
  manager_->RegisterGame("", "{}");
}

TEST_F(OperationsTest, ABackgroundDownloadIsPausedAndResumed) {
  StartWith(R"({"games": {"ef": {"installed": true}}, "backfill": {"duration_ms": 1500}})");
  manager_->StartBackfill("ef", true);
  ASSERT_TRUE(Has("BackfillStarted", "ef"));
  // Waits until the agent itself has begun, so the pause meets a running download and not one
  // still to be created.
  ASSERT_TRUE(WaitForEvent("operation", [](const Entry& e) { return Member(e, "kind") == "backfill"; }));
  manager_->PauseBackfill("ef");
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "ef" && n.number == Agent::AgentOpBackfill * 10 + 2;
  })) << "paused";
  // A pause is a DELETE of the backfill, the same request that a launch uses to make a download
  // give way. Phase 2 keeps it apart from an end, and the next StartBackfill resumes the download
  // instead of starting a new one.
  EXPECT_EQ(Requests("DELETE", "/backfill/ef").size(), 1u);
  EXPECT_TRUE(listener_.Of("BackfillComplete").empty()) << "paused is not complete";
  manager_->StartBackfill("ef", true);
  ASSERT_TRUE(Has("BackfillComplete", "ef")) << Shown(agent().Requests());
  EXPECT_EQ(States("backfill", "ef"), (std::vector<std::string>{"started", "paused", "resumed", "finished"}));
  EXPECT_TRUE(PollStopped("ef backfill"));
  EXPECT_EQ(Requests("POST", "/backfill")[0].body, R"({"uid":"ef","background_download": true})");
}

TEST_F(OperationsTest, AShortcutIsMadeForTheGame) {
  StartWith(R"({"games": {"ef": {"installed": true}}})");
  manager_->CreateShortcut("ef", "Emberfall");
  ASSERT_TRUE(WaitForEvent("shortcut"));
  EXPECT_EQ(Requests("POST", "/createshortcut")[0].body, R"({"uid" : "ef","title" : "Emberfall"})");
  // The request alone proves little: the agent notes in its journal whether the shortcut was
  // really made, and that has to say true.
  for (const Entry& e : agent().Journal()) {
    if (e.event == "shortcut") {
      EXPECT_EQ(Member(e, "ok"), "true");
    }
  }
}

// The download is set to 60 seconds, so it is still running when the launch comes, and the DELETE
// stems from the launch and not from the download's own end.
TEST_F(OperationsTest, ALaunchMakesTheBackgroundDownloadsOfOtherGamesGiveWay) {
  StartWith(R"({"games": {"ef": {"installed": true}, "vantor": {"installed": true}},
               "backfill": {"duration_ms": 60000}})");
  manager_->StartBackfill("ef", true);
  ASSERT_TRUE(Has("BackfillStarted", "ef"));
  manager_->LaunchGame("vantor", {});
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.verb == "DELETE" && e.path == "/backfill/ef"; }))
      << "the download gives way to the game session";
  ASSERT_TRUE(WaitForEvent("launch"));
}

TEST_F(OperationsTest, InIsolatedModeAnUninstallLeavesTheInstallResource) {
  // Started step by step, because the isolated mode has to be set before Initialize.
  ASSERT_TRUE(agent().SetScenario(R"({"games": {"ef": {"installed": true}}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->SetIsolatedMode(true);
  manager_->Initialize();
  manager_->UninstallGame("ef");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.verb == "DELETE" && e.path == "/game/ef"; }));
  // Marks a worker turn after the DELETE, so that a request for the install resource would have
  // had its chance to go out.
  manager_->SimpleCommand("/gamesession/marker", "");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.path == "/gamesession/marker"; }));
  EXPECT_TRUE(Requests("DELETE", "/install/ef").empty());
  EXPECT_TRUE(Requests("GET", "/game/ef").empty()) << "an isolated game is not polled";
}

// With two updates running, the exclusive one for ef cancels that of sc with a DELETE and leaves
// that of vantor. The duration of 60 seconds keeps them from ending by themselves.
TEST_F(OperationsTest, AnExclusiveUpdateMakesTheUpdatesOfOtherGamesButTheDesktopClientsGiveWay) {
  StartWith(R"({"games": {"ef": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"},
                          "sc": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"},
                          "vantor": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"}},
               "update": {"duration_ms": 60000}})");
  const auto running = [&](const std::string& uid) {
    return listener_.WaitFor([&](const Notification& n) {
      return n.name == "OperationStatus" && n.uid == uid && n.number == Agent::AgentOpUpdate * 10 + 1;
    });
  };
  manager_->StartUpdate("sc", false);
  manager_->StartUpdate("vantor", false);
  // Both updates have to run before ef's is started, or there would be nothing to give way.
  ASSERT_TRUE(running("sc"));
  ASSERT_TRUE(running("vantor"));
  manager_->StartUpdate("ef", true);
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.verb == "DELETE" && e.path == "/update/sc"; }))
      << Shown(agent().Requests());
  ASSERT_TRUE(running("ef"));
  EXPECT_TRUE(Requests("DELETE", "/update/vantor").empty()) << "the desktop client's own update goes on";
  // Phase 0 is idle; a paused operation would report phase 2.
  EXPECT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "sc" && n.number == Agent::AgentOpUpdate * 10 + 0;
  })) << "cancelled, not paused";
}

// An impediment (a full disk, 801) in the progress answers: an error of the
// progress record, not an error answer.
TEST_F(OperationsTest, AnErrorInTheProgressIsReportedThenClearedAndTheUpdateGoesOn) {
  // The impediment lasts from 300 ms to 1,300 ms of an update of 1,500 ms, so the polls can see it
  // come and go before the update ends.
  StartWith(R"({"games": {"ef": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"}},
               "update": {"duration_ms": 1500, "impediment": {"code": 801, "from_ms": 300, "for_ms": 1000}}})");
  manager_->StartUpdate("ef", false);
  ASSERT_TRUE(Has("UpdateComplete", "ef")) << Shown(agent().Requests());
  const int reported = listener_.IndexOf([](const Notification& n) { return IsError(n, "ef", 801); });
  const int cleared = listener_.IndexOf(
      [](const Notification& n) { return n.name == "ErrorCleared" && n.uid == "ef" && n.number == 801; });
  ASSERT_GE(reported, 0);
  EXPECT_LT(reported, cleared) << "the error goes once the agent drops it";
  EXPECT_LT(cleared, Index("UpdateComplete", "ef"));
  EXPECT_TRUE(listener_.Notifications()[reported].error.flag) << "an installed game's";
  EXPECT_TRUE(listener_.Of("UpdateFailed").empty()) << "an error in the progress does not stop the update";
}

TEST_F(OperationsTest, AFailedUpdateIsReportedAndPolledNoMore) {
  // The failure comes 500 ms into an update of 3,000 ms, well before a normal end. Both the failed
  // update and its code 2410 are reported, then the operation goes idle and its poll stops, in
  // contrast to the 801 above, which the update outlives.
  StartWith(R"({"games": {"sc": {"installed": true, "local_version": "1.0.0.0", "current_version": "1.1.0.0"}},
               "update": {"duration_ms": 3000, "fail": {"code": 2410, "at_ms": 500}}})");
  manager_->StartUpdate("sc", false);
  ASSERT_TRUE(Has("UpdateFailed", "sc")) << Shown(agent().Requests());
  EXPECT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "sc", 2410); }));
  EXPECT_TRUE(listener_.WaitFor([](const Notification& n) {
    return n.name == "OperationStatus" && n.uid == "sc" && n.number == Agent::AgentOpUpdate * 10 + 0;
  }));
  EXPECT_TRUE(PollStopped("sc Update"));
  EXPECT_TRUE(listener_.Of("UpdateComplete").empty());
  EXPECT_EQ(listener_.Of("UpdateFailed")[0].number, 0) << "an update, not a first install";
}
