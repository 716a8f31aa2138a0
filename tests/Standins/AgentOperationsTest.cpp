// The stand-in agent's operations on a game it has: update, version check,
// game session, uninstall, registration, background download, shortcut,
// and its own update.
#include "AgentProcess.h"
#include "AgentTestSupport.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Standin::Agent::AgentProcess;
using Standin::Agent::JsonAt;
using Standin::Journal::Entry;

using AgentTestSupport::OperationState;

// An agent that has the client installed (1.0.0.0, with 1.1.0.0 to come
// when `outdated`), plus what else the scenario says.
void StartWithClient(AgentProcess& agent, bool outdated, const std::string& more = "") {
  // When not outdated, the current version equals the installed one, so an update has nothing to
  // do.
  const std::string current = outdated ? "1.1.0.0" : "1.0.0.0";
  // `more` is pasted behind the closing brace of "games", so it must be empty or begin with a
  // comma, as in `, "update": {...}`. The ASSERT macros return from the function they stand in,
  // which is why this helper returns void and fills the caller's agent through a reference.
  ASSERT_TRUE(agent.SetScenario(R"({"games": {"vantor": {"installed": true, "local_version": "1.0.0.0",
      "current_version": ")" + current + "\"}}" + more + "}"));
  ASSERT_TRUE(agent.Start());
}

// The folder is the one an install without a form picks by default, so a game the scenario
// declares installed lies in the same place.
std::string ClientFolder(const AgentProcess& agent) { return agent.AgentFolder() + "/Games/Vantor"; }

// Nothing is waited for between the start and the look at the disk, so the client must be in place
// by the time Start() returns.
TEST(AgentOperations, AGameInstalledAtTheStartHasTheClientOnDisk) {
  AgentProcess agent;
  StartWithClient(agent, false);
  EXPECT_TRUE(TestSupport::PathExists(ClientFolder(agent) + "/Vantor.app/Contents/MacOS/Vantor"));
  const auto game = agent.Http("GET", "/game/vantor");
  ASSERT_EQ(game.status, 200);
  EXPECT_EQ(JsonAt(game.body, "/install_dir"), ClientFolder(agent));
  EXPECT_EQ(JsonAt(game.body, "/playable"), "true");
}

TEST(AgentOperations, AnUpdateRebasesMidWayAndEndsOnTheCurrentVersion) {
  // Held in the middle of its way (an impediment without a code), the update
  // shows its rebase.
  AgentProcess held;
  // The hold begins at 500 ms of a 1000 ms update, which is the 0.5 read below. It lasts ten
  // minutes, so the update cannot move on while the test looks at it.
  StartWithClient(held, true,
                  R"(, "update": {"duration_ms": 1000, "rebase": true, "impediment": {"code": 0, "from_ms": 500, "for_ms": 600000}})");
  ASSERT_EQ(JsonAt(held.Http("POST", "/update", R"({"uid":"vantor"})").body, "/response_uri"), "/update/vantor");
  ASSERT_TRUE(held.WaitForEntry(OperationState("update", "impeded")));
  const auto rebasing = held.Http("GET", "/update/vantor");
  // State 1002 is what the scenario's "rebase" adds to the way. It can be read reliably only
  // because the update stands still.
  EXPECT_EQ(JsonAt(rebasing.body, "/state"), "1002");
  EXPECT_EQ(JsonAt(rebasing.body, "/progress"), "0.5");
  // The impediment has code 0, so the update is held without reporting an error.
  EXPECT_EQ(JsonAt(rebasing.body, "/error"), "0");

  // A second agent runs the update to its end, since the first one stays held for longer than the
  // test lasts.
  AgentProcess agent;
  StartWithClient(agent, true, R"(, "update": {"duration_ms": 300, "rebase": true})");
  ASSERT_EQ(agent.Http("POST", "/update", R"({"uid":"vantor"})").status, 200);
  ASSERT_TRUE(agent.WaitForEntry(OperationState("update", "finished")));
  const auto done = agent.Http("GET", "/update/vantor");
  EXPECT_EQ(JsonAt(done.body, "/state"), "1004");
  EXPECT_EQ(JsonAt(done.body, "/update_applied"), "true");
  EXPECT_EQ(JsonAt(done.body, "/local_version"), "1.1.0.0");
  // The new version has to show in the game itself and not just in the answer of the update that
  // brought it.
  EXPECT_EQ(JsonAt(agent.Http("GET", "/game/vantor").body, "/local_version"), "1.1.0.0");
}

TEST(AgentOperations, AnUpdateOfAnUpToDateOrMissingGame) {
  AgentProcess agent;
  // A real update would take ten minutes here. That the finished entry comes within the wait shows
  // that no time was spent on one.
  StartWithClient(agent, false, R"(, "update": {"duration_ms": 600000})");
  // Nothing to update: over as soon as asked.
  ASSERT_EQ(agent.Http("POST", "/update", R"({"uid":"vantor"})").status, 200);
  ASSERT_TRUE(agent.WaitForEntry(OperationState("update", "finished")));
  EXPECT_EQ(JsonAt(agent.Http("GET", "/update/vantor").body, "/state"), "1004");
  // A well-formed request for a game the agent does not have is answered with an error number in
  // the body. A request without a uid, or with a slash in it, is rejected below with status 400.
  EXPECT_EQ(JsonAt(agent.Http("POST", "/update", R"({"uid":"ef"})").body, "/error"), "2404");
  EXPECT_EQ(agent.Http("POST", "/update", R"({"game":"ef"})").status, 400);
  EXPECT_EQ(agent.Http("POST", "/update", R"({"uid":"a/b"})").status, 400);
}

TEST(AgentOperations, AVersionCheckTellsWhetherAPatchIsThere) {
  // Both outcomes are needed, as a check that answered the same every time would pass one of them.
  for (const bool outdated : {true, false}) {
    AgentProcess agent;
    StartWithClient(agent, outdated, R"(, "version": {"duration_ms": 100})");
    ASSERT_EQ(JsonAt(agent.Http("POST", "/version", R"({"uid":"vantor"})").body, "/response_uri"), "/version/vantor");
    ASSERT_TRUE(agent.WaitForEntry(OperationState("version", "finished")));
    const auto answer = agent.Http("GET", "/version/vantor");
    EXPECT_EQ(JsonAt(answer.body, "/state"), "1004");
    // An outdated game does not count as playable, although its old version is installed and is
    // still given as local_version.
    EXPECT_EQ(JsonAt(answer.body, "/playable"), outdated ? "false" : "true");
    EXPECT_EQ(JsonAt(answer.body, "/current_version"), outdated ? "1.1.0.0" : "1.0.0.0");
    EXPECT_EQ(JsonAt(answer.body, "/local_version"), "1.0.0.0");
  }
}

TEST(AgentOperations, AGameSessionStartsTheClientWithItsCommandLineAndEndsWithIt) {
  AgentProcess agent;
  StartWithClient(agent, false);
  // The list holds an option with an empty value and an argument with a blank inside, which would
  // be lost or split if the arguments were passed on as one string. It has to match the
  // launch_arguments in the request below.
  const std::vector<std::string> arguments{"--install", "--game=ef", "--tomepath=", "--setlanguage=enUS", "a b"};
  const auto started = agent.Http(
      "POST", "/gamesession",
      R"({"uid":"vantor","launch_arguments":["--install","--game=ef","--tomepath=","--setlanguage=enUS","a b"],"run64bit":true})");
  ASSERT_EQ(JsonAt(started.body, "/response_uri"), "/gamesession/vantor") << started.body;

  // The agent journals the launch, the client its command line, word for word.
  std::vector<Entry> launches;
  // The journal also holds the agent's other entries, so the launches are picked out before they
  // are counted. There must be exactly one.
  for (Entry& entry : agent.Journal()) {
    if (entry.event == "launch") launches.push_back(entry);
  }
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments, arguments);
  EXPECT_EQ(launches[0].bundle, ClientFolder(agent) + "/Vantor.app");
  EXPECT_EQ(launches[0].other.at("run64bit"), "true");
  // The pid ties the parts together: the launch in the agent's journal, the start and quit in the
  // client's own journal, the session answer and the session's end all have to name the same
  // process.
  const int64_t pid = launches[0].pid;
  ASSERT_GT(pid, 0);
  const std::string clientJournal = ClientFolder(agent) + "/Vantor.journal";
  // The client is a process of its own and may not have written its start line yet when the launch
  // has been answered, so the test waits for it.
  ASSERT_TRUE(Standin::Agent::WaitForJournalEntry(clientJournal, [&](const Entry& entry) {
    return entry.event == "start" && entry.pid == pid && entry.arguments == arguments;
  }));

  const auto sessions = agent.Http("GET", "/gamesession/vantor");
  // Sessions are members named by their pid. For pid 4321 the pointers read are /4321/pid,
  // /4321/launch_path and /4321/launch_arguments.
  const std::string member = "/" + std::to_string(pid);
  EXPECT_EQ(JsonAt(sessions.body, member + "/pid"), std::to_string(pid));
  EXPECT_EQ(JsonAt(sessions.body, member + "/launch_path"), ClientFolder(agent) + "/Vantor.app");
  // Here the arguments are joined by blanks, so "a b" can no longer be told from two arguments.
  // Only the journal entries checked above show where each one ends.
  EXPECT_EQ(JsonAt(sessions.body, member + "/launch_arguments"), "--install --game=ef --tomepath= --setlanguage=enUS a b");
  EXPECT_EQ(JsonAt(agent.Http("GET", "/game/vantor").body, "/operations"), R"([{"gamesession":"/gamesession/vantor"}])");
  // A running game holds back an uninstall.
  EXPECT_EQ(JsonAt(agent.Http("DELETE", "/game/vantor").body, "/error"), "2410");

  // Told to quit, the client goes, and the agent notices by itself.
  TestSupport::WriteFile(ClientFolder(agent) + "/Vantor.quit", "");
  EXPECT_TRUE(Standin::Agent::WaitForJournalEntry(clientJournal, [&](const Entry& entry) {
    return entry.event == "quit" && entry.pid == pid && entry.other.at("reason") == "quit_file";
  }));
  // The client's quit and the agent's notice of it are two separate events. Without this wait the
  // session could still be listed in the answer below.
  EXPECT_TRUE(agent.WaitForEntry([&](const Entry& entry) { return entry.event == "session_end" && entry.pid == pid; }));
  // The resource stays once the session is over and is then an empty object, not a 404.
  EXPECT_EQ(agent.Http("GET", "/gamesession/vantor").body, "{}");
}

TEST(AgentOperations, ALaunchThatCannotBeMadeIsAnErrorAnswer) {
  AgentProcess agent;
  // The update has to be still running when the launch is tried, hence the ten minutes.
  StartWithClient(agent, true, R"(, "update": {"duration_ms": 600000})");
  EXPECT_EQ(JsonAt(agent.Http("POST", "/gamesession", R"({"uid":"ef"})").body, "/error"), "2404");
  // The arguments have to come as a JSON array. A single string is a bad request and is not taken
  // as a list of one.
  EXPECT_EQ(agent.Http("POST", "/gamesession", R"({"uid":"vantor","launch_arguments":"--x"})").status, 400);
  ASSERT_EQ(agent.Http("POST", "/update", R"({"uid":"vantor"})").status, 200);
  EXPECT_EQ(JsonAt(agent.Http("POST", "/gamesession", R"({"uid":"vantor"})").body, "/error"), "2410");
  // The update is cancelled first because a launch during it is answered with 2410, which would
  // hide the error for the missing bundle.
  ASSERT_EQ(agent.Http("DELETE", "/update/vantor").status, 200);
  // A bundle gone from disk cannot be started.
  std::error_code error;
  // With the error_code overload a failed removal does not throw. It would show in the checks
  // below, which expect the bundle to be gone.
  std::filesystem::remove_all(ClientFolder(agent) + "/Vantor.app", error);
  const auto missing = agent.Http("POST", "/gamesession", R"({"uid":"vantor"})");
  // The game is still known to the agent, so this is 2411 with the missing path in its details and
  // not the 2404 of an unknown game.
  EXPECT_EQ(JsonAt(missing.body, "/error"), "2411");
  EXPECT_EQ(JsonAt(missing.body, "/error_details/filename"), ClientFolder(agent) + "/Vantor.app");
}

TEST(AgentOperations, AnUninstallRemovesTheClientAndForgetsTheGame) {
  AgentProcess agent;
  // The 1500 ms leave room to read uninstall_complete as false before the client is gone.
  StartWithClient(agent, false, R"(, "uninstall": {"duration_ms": 1500})");
  const auto started = agent.Http("DELETE", "/game/vantor");
  // The DELETE goes to the game, but the work is followed at a resource of its own. That is how
  // the outcome can still be read once the game itself answers 404.
  ASSERT_EQ(JsonAt(started.body, "/response_uri"), "/uninstall/vantor");
  EXPECT_EQ(agent.Http("GET", "/uninstall/vantor").body, R"({"uninstall_complete":false})");
  ASSERT_TRUE(agent.WaitForEntry(OperationState("uninstall", "finished")));
  EXPECT_EQ(agent.Http("GET", "/uninstall/vantor").body, R"({"uninstall_complete":true})");
  EXPECT_FALSE(TestSupport::PathExists(ClientFolder(agent) + "/Vantor.app"));
  EXPECT_EQ(agent.Http("GET", "/game/vantor").status, 404);
  // Unlike the start of an uninstall, a second DELETE finds no game to act on.
  EXPECT_EQ(agent.Http("DELETE", "/game/vantor").status, 404);
  EXPECT_EQ(agent.Http("GET", "/game").body, "{}");
}

TEST(AgentOperations, ARegistrationFindsTheClientOnDiskOrNothing) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"register": {"duration_ms": 1500}})"));
  ASSERT_TRUE(agent.Start());
  const std::string found = agent.Root() + "/Found";
  // The bundle is laid down before the registration and outside the agent's own folder, so the
  // agent can learn of it only through the install_dir in the request.
  ASSERT_TRUE(Standin::Agent::CopyClientBundle(found + "/Vantor.app"));

  const auto started = agent.Http("POST", "/register", R"({"install_dir":")" + found + R"(","uid":"vantor"})");
  ASSERT_EQ(JsonAt(started.body, "/response_uri"), "/register/vantor");
  // The whole body is compared, so this also shows that there is no result_uri while the
  // registration runs at status 1008.
  EXPECT_EQ(agent.Http("GET", "/register/vantor").body, R"({"status":1008})");
  ASSERT_TRUE(agent.WaitForEntry(OperationState("register", "finished")));
  EXPECT_EQ(agent.Http("GET", "/register/vantor").body, R"({"status":1009,"result_uri":"/game/vantor"})");
  const auto game = agent.Http("GET", "/game/vantor");
  ASSERT_EQ(game.status, 200);
  // The registered folder is the one that holds the bundle, not the bundle itself.
  EXPECT_EQ(JsonAt(game.body, "/install_dir"), found);

  // Where no client lies, the registration ends without a result.
  ASSERT_EQ(agent.Http("POST", "/register", R"({"instructions_url":")" + agent.Root() + R"(/Empty","uid":"ef"})").status,
            200);
  // The wait goes by the uid as well, because a finished registration of vantor already stands in
  // the journal and would satisfy a wait for the state alone.
  ASSERT_TRUE(agent.WaitForEntry([](const Entry& entry) {
    return entry.event == "operation" && entry.uid == "ef" && entry.other.at("state") == "finished";
  }));
  // The status is 1009 in both outcomes. Whether a client was found can be told only from
  // result_uri being there or not.
  EXPECT_EQ(agent.Http("GET", "/register/ef").body, R"({"status":1009})");
  EXPECT_EQ(agent.Http("GET", "/game/ef").status, 404);
  // Without install_dir or instructions_url there is no place to look, which makes it a bad
  // request. Registering a game the agent already has gets 2402, as a repeated install does.
  EXPECT_EQ(agent.Http("POST", "/register", R"({"uid":"ef"})").status, 400);
  EXPECT_EQ(JsonAt(agent.Http("POST", "/register", R"({"uid":"vantor","install_dir":"/x"})").body, "/error"), "2402");
}

TEST(AgentOperations, ABackgroundDownloadPausesAndResumesWhereItStood) {
  // Resumed by the resume body at its own resource, or by asking for it anew.
  for (const bool atItsResource : {true, false}) {
    // Each way of resuming gets a fresh agent, since the download of the first round has already
    // run to its end.
    AgentProcess agent;
    StartWithClient(agent, false, R"(, "backfill": {"duration_ms": 600})");
    const auto started = agent.Http("POST", "/backfill", R"({"uid":"vantor","background_download": true})");
    ASSERT_EQ(JsonAt(started.body, "/response_uri"), "/backfill/vantor");
    // A DELETE on a download pauses it and leaves the resource in place. On an install or an
    // uninstall's game it ends in a 404 instead.
    ASSERT_EQ(agent.Http("DELETE", "/backfill/vantor").status, 200);
    const auto paused = agent.Http("GET", "/backfill/vantor");
    EXPECT_EQ(JsonAt(paused.body, "/paused"), "true");
    // The state stays at 1001 as for a running download. The pause shows only in the paused member
    // and in the rate of 0.
    EXPECT_EQ(JsonAt(paused.body, "/state"), "1001");
    EXPECT_EQ(JsonAt(paused.body, "/download_rate"), "0");
    // Standing still: the same progress however often it is asked.
    EXPECT_EQ(JsonAt(agent.Http("GET", "/backfill/vantor").body, "/progress"), JsonAt(paused.body, "/progress"));
    EXPECT_TRUE(agent.WaitForEntry(OperationState("backfill", "paused"), 0));

    // Both ways must answer with the same resource. The second body is the one that began the
    // download, so asking anew resumes the paused one and does not open another.
    const auto resumed = atItsResource ? agent.Http("POST", "/backfill/vantor", R"({"paused": false})")
                                       : agent.Http("POST", "/backfill", R"({"uid":"vantor","background_download": true})");
    EXPECT_EQ(JsonAt(resumed.body, "/response_uri"), "/backfill/vantor");
    EXPECT_TRUE(agent.WaitForEntry(OperationState("backfill", "resumed"), 0));
    ASSERT_TRUE(agent.WaitForEntry(OperationState("backfill", "finished")));
    const auto done = agent.Http("GET", "/backfill/vantor");
    // A finished download ends in state 1100, not in the 1004 of a finished install or update.
    EXPECT_EQ(JsonAt(done.body, "/state"), "1100");
    EXPECT_EQ(JsonAt(done.body, "/background_download_complete"), "true");
  }
}

TEST(AgentOperations, AShortcutIsALinkToTheGameNamedByItsTitle) {
  AgentProcess agent;
  StartWithClient(agent, false);
  EXPECT_EQ(agent.Http("POST", "/createshortcut", R"({"uid" : "vantor","title" : "Vantor"})").status, 200);
  // readlink does not end its result with a NUL. The zeroed buffer and the one byte kept back do
  // that, so the target can be read as a string below.
  char target[4096] = {};
  // readlink gives -1 when there is no such link or it is not a link, so this has to hold before
  // the target is looked at.
  ASSERT_GT(readlink((agent.AgentFolder() + "/Shortcuts/Vantor").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), ClientFolder(agent) + "/Vantor.app");
  // Made again, it replaces the link.
  EXPECT_EQ(agent.Http("POST", "/createshortcut", R"({"uid" : "vantor","title" : "Vantor"})").status, 200);
  // A title is a name, never a path.
  for (const char* title : {"../Outside", "a/b", "..", ""}) {
    EXPECT_EQ(agent.Http("POST", "/createshortcut", std::string(R"({"uid":"vantor","title":")") + title + "\"}").status,
              400)
        << title;
  }
  // Taken as a path, "../Outside" would climb from the Shortcuts folder to exactly this place.
  EXPECT_FALSE(TestSupport::PathExists(agent.AgentFolder() + "/Outside"));
  EXPECT_EQ(JsonAt(agent.Http("POST", "/createshortcut", R"({"uid":"ef","title":"Ef"})").body, "/error"), "2404");
}

TEST(AgentOperations, TheAgentsOwnUpdateRunsInItsStatusAnswer) {
  AgentProcess agent;
  // The scenario sets both the state the update ends in and the version it brings, and the last
  // status answer has to show the two of them.
  ASSERT_TRUE(agent.SetScenario(R"({"agent_update": {"duration_ms": 300, "final_state": 1200, "new_version": "7.2.0.1"}})"));
  ASSERT_TRUE(agent.Start());
  // The status check alone starts nothing.
  EXPECT_EQ(JsonAt(agent.Http("GET", "/agent", "", false).body, "/state"), "1004");
  // The client's poll (with its token) does.
  const auto running = agent.Http("GET", "/agent");
  // The poll that sets the update going already reports it as running. With 300 ms to go it is
  // read before the end.
  EXPECT_EQ(JsonAt(running.body, "/state"), "1001");
  EXPECT_EQ(JsonAt(running.body, "/error"), "0");
  ASSERT_TRUE(agent.WaitForEntry(OperationState("agent_update", "finished")));
  const auto done = agent.Http("GET", "/agent");
  EXPECT_EQ(JsonAt(done.body, "/state"), "1200");
  EXPECT_EQ(JsonAt(done.body, "/progress"), "1.0");
  EXPECT_EQ(JsonAt(done.body, "/version"), "7.2.0.1");
  // The layout stays the client's: a blank after every colon.
  EXPECT_EQ(done.body.find("\":\""), std::string::npos);
  // The check before this one would also pass for a body without any string members, so this one
  // asks for the wanted layout itself.
  EXPECT_NE(done.body.find("\"version\": \"7.2.0.1\""), std::string::npos);
}

// Both cases set in at 0 ms, so the first poll already carries the error. The state stays 1001
// even for the failure, which leaves the error number as the sign that something is wrong.
TEST(AgentOperations, AnImpedimentOrAFailureOfTheAgentsUpdateShowsInItsStatus) {
  const struct {
    const char* update;
    const char* error;
    const char* state;
  } cases[] = {
      {R"({"duration_ms": 300, "impediment": {"code": 801, "from_ms": 0, "for_ms": 600000}})", "801", "1001"},
      {R"({"duration_ms": 300, "fail": {"code": 2501, "at_ms": 0, "details": {"reason": "disk"}, "message": "no room"}})",
       "2501", "1001"},
  };
  // Each case needs its own agent because the scenario is set before the start and the update is
  // begun by the first poll with the token.
  for (const auto& c : cases) {
    AgentProcess agent;
    ASSERT_TRUE(agent.SetScenario(std::string(R"({"agent_update": )") + c.update + "}"));
    ASSERT_TRUE(agent.Start());
    const auto status = agent.Http("GET", "/agent");
    EXPECT_EQ(JsonAt(status.body, "/error"), c.error) << status.body;
    EXPECT_EQ(JsonAt(status.body, "/state"), c.state) << status.body;
    // Nothing was done before the trouble at 0 ms, so the progress stands at its beginning.
    EXPECT_EQ(JsonAt(status.body, "/progress"), "0.0") << status.body;
    // Whatever it says, the status check still reads the agent's identity.
    EXPECT_NE(agent.Http("GET", "/agent", "", false).body.find("\"pid\": "), std::string::npos);
  }
}

TEST(AgentOperations, TheFeedbackChoiceIsTakenAsItIs) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start());
  EXPECT_EQ(agent.Http("POST", "/agent", R"({"opt_in_feedback":true})").body, "{}");
  // The value has to be a JSON boolean; the number 1 is not taken for true.
  EXPECT_EQ(agent.Http("POST", "/agent", R"({"opt_in_feedback":1})").status, 400);
  EXPECT_EQ(agent.Http("POST", "/agent", "not json").status, 400);
  // The list holds the requests to this path whatever their verb, so the GET that fetched the
  // token stands in front of the three posts.
  const auto posts = agent.Requests("/agent");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[1].verb, "POST");  // behind the status request for the token
  EXPECT_EQ(posts[1].body, R"({"opt_in_feedback":true})");
}

}  // namespace
