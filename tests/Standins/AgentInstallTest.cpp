// An install through the stand-in agent: the form and its answers, the
// states the install moves through, and the client it leaves on disk.
#include "AgentProcess.h"
#include "AgentTestSupport.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using Standin::Agent::AgentProcess;
using Standin::Agent::JsonAt;
using Standin::Journal::Entry;

// The request body the tests here send to /install. The deDE at the end of its dataset matters:
// the first test expects it back as the game's selected_locale, even though the form answers
// choose enUS.
constexpr const char* kInstall =
    R"({"uid":"vantor","instructions_patch_url":"http://127.0.0.1/patch","instructions_product":"Vantor",)"
    R"("instructions_dataset":["torrent","mac","vantor","deDE"]})";

using AgentTestSupport::OperationState;

// Builds the body that answers the form by joining JSON text. The folder goes in unescaped, so it
// must hold no quote or backslash, and `more` must be whole members each ending in a comma, since
// tome_torrent follows directly. Answers("/g", true) gives game_dir "/g" and ends in
// "finalized":true, while with false the finalized member is left out altogether.
std::string Answers(const std::string& folder, bool final, const std::string& more = "") {
  return R"({"game_dir":")" + folder + R"(","eula":true,"language":["enUS"],"shortcut":"all",)" + more +
         R"("tome_torrent":"")" + (final ? R"(,"finalized":true})" : "}");
}

TEST(AgentInstall, AsksItsFormMovesThroughItsStatesAndPlacesTheClient) {
  AgentProcess agent;
  // Three seconds leave time to see the install running right after its acceptance, and still let
  // the test wait for its end.
  ASSERT_TRUE(agent.SetScenario(R"({"install": {"duration_ms": 3000}})"));
  ASSERT_TRUE(agent.Start());
  // The game must be unknown before the install, or the 200 for the same path at the end would
  // prove nothing.
  EXPECT_EQ(agent.Http("GET", "/game/vantor").status, 404);

  // The form: what it asks, nothing answered yet.
  const auto created = agent.Http("POST", "/install", kInstall);
  // The status tells how far an install request has come: 201 while it still asks, 202 when
  // answers come back with the form, 200 once it is under way.
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(JsonAt(created.body, "/response_uri"), "/install/vantor");
  // The default is the parent folder with its closing slash, and dirname is what goes behind it.
  // Together they give .../Games/Vantor, the folder an install without a form ends up in.
  EXPECT_EQ(JsonAt(created.body, "/form/game_dir/default"), agent.AgentFolder() + "/Games/");
  EXPECT_EQ(JsonAt(created.body, "/form/game_dir/dirname"), "Vantor");
  EXPECT_EQ(JsonAt(created.body, "/form/game_dir/required_space"), "104857600");
  EXPECT_EQ(JsonAt(created.body, "/form/game_dir/game_dir"), "");
  // JsonAt hands back text: an array comes as compact JSON without blanks, a string without its
  // quotes. Expected values have to be written in that manner.
  EXPECT_EQ(JsonAt(created.body, "/form/language/list"), R"(["enUS","deDE","frFR"])");
  EXPECT_EQ(JsonAt(created.body, "/form/language/default"), R"(["enUS"])");
  EXPECT_EQ(JsonAt(created.body, "/form/eula/eula"), "false");
  EXPECT_EQ(JsonAt(created.body, "/form/finalized"), "false");
  // Asked again, it is the same install, still asking.
  EXPECT_EQ(agent.Http("POST", "/install", kInstall).status, 201);
  EXPECT_EQ(agent.Http("GET", "/install/vantor").status, 201);

  // Answers not yet final come back with the form as it now stands.
  const std::string folder = agent.Root() + "/Games/Vantor";
  // The same answers are sent twice, first without finalized and then with it, so that member
  // alone makes the difference between 202 and 200.
  const auto early = agent.Http("POST", "/install/vantor", Answers(folder, false));
  EXPECT_EQ(early.status, 202);
  EXPECT_EQ(JsonAt(early.body, "/form/game_dir/game_dir"), folder);
  EXPECT_EQ(JsonAt(early.body, "/form/game_dir/error"), "0");
  EXPECT_EQ(JsonAt(early.body, "/form/eula/eula"), "true");

  const auto accepted = agent.Http("POST", "/install/vantor", Answers(folder, true));
  ASSERT_EQ(accepted.status, 200);
  EXPECT_EQ(JsonAt(accepted.body, "/response_uri"), "/install/vantor");

  const auto running = agent.Http("GET", "/install/vantor");
  ASSERT_EQ(running.status, 200);
  EXPECT_EQ(JsonAt(running.body, "/state"), "1001");
  // Progress is compared as a number here because its exact value depends on the time that has
  // passed. Only the finished value below can be compared as text.
  EXPECT_LT(std::stod(*JsonAt(running.body, "/progress")), 1.0);
  EXPECT_EQ(JsonAt(running.body, "/install_dir"), folder);
  EXPECT_EQ(JsonAt(running.body, "/error"), "0");

  // It ends by itself, polled or not.
  ASSERT_TRUE(agent.WaitForEntry(OperationState("install", "finished")));
  // The wait above follows the journal and sends no request, so the install had to move on without
  // being polled. Its resource still answers after the end.
  const auto done = agent.Http("GET", "/install/vantor");
  EXPECT_EQ(JsonAt(done.body, "/state"), "1004");
  EXPECT_EQ(JsonAt(done.body, "/progress"), "1.0");
  EXPECT_EQ(JsonAt(done.body, "/playable"), "true");
  EXPECT_EQ(JsonAt(done.body, "/current_version"), "1.0.0.0");

  // The client stand-in lies in the folder chosen, as a bundle.
  struct stat info;
  // This has to be an ASSERT: if stat fails, info is not filled in and the mode check below would
  // read nothing meaningful.
  ASSERT_EQ(stat((folder + "/Vantor.app/Contents/MacOS/Vantor").c_str(), &info), 0);
  // The owner's execute bit has to be set on the program, or the placed client could not be
  // launched.
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  EXPECT_EQ(TestSupport::Permissions(folder), 0755u);
  // The agent lists the game (and the client's other name) and answers for it.
  const auto games = agent.Http("GET", "/game");
  EXPECT_EQ(JsonAt(games.body, "/vantor/link"), "/game/vantor");
  // The second name carries the link of the first, so both lead to the same game resource.
  EXPECT_EQ(JsonAt(games.body, "/client/link"), "/game/vantor");
  const auto game = agent.Http("GET", "/game/vantor");
  ASSERT_EQ(game.status, 200);
  EXPECT_EQ(JsonAt(game.body, "/install_dir"), folder);
  EXPECT_EQ(JsonAt(game.body, "/local_version"), "1.0.0.0");
  EXPECT_EQ(JsonAt(game.body, "/update_method"), "client update");
  EXPECT_EQ(JsonAt(game.body, "/selected_locale"), "deDE");
  // A finished install no longer counts as an operation of the game. While one is still running it
  // is listed here, as the playable test below shows.
  EXPECT_EQ(JsonAt(game.body, "/operations"), "[]");
  // An installed game is not installed twice.
  EXPECT_EQ(JsonAt(agent.Http("POST", "/install", kInstall).body, "/error"), "2402");
}

// The cases all go to one install, one after another, so their order counts. The first needs a
// form that has never been given a folder, or its error 1 would not come.
TEST(AgentInstall, AnswersItCannotUseComeBackWithTheirErrors) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(R"({"install": {"duration_ms": 100}})"));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Http("POST", "/install", kInstall).status, 201);
  const std::string folder = agent.Root() + "/Games/Vantor";
  const std::string file = agent.Root() + "/a-file";
  // The path has to exist as a plain file before the cases run, so that its error 2 is about what
  // lies there and not about how the path is written.
  TestSupport::WriteFile(file, "x");
  const struct {
    std::string answers;
    const char* field;
    const char* error;
  } cases[] = {
      // Answers add up: a folder once given stays until another one comes.
      {R"({"eula":true,"language":["enUS"],"finalized":true})", "game_dir", "1"},
      {Answers("relative/folder", false), "game_dir", "2"},
      {Answers("/games/../etc", false), "game_dir", "2"},
      {Answers("/games//etc", false), "game_dir", "2"},
      {Answers("/", false), "game_dir", "2"},
      {Answers(file, false), "game_dir", "2"},
      {R"({"game_dir":")" + folder + R"(","eula":false,"language":["enUS"],"finalized":true})", "eula", "1"},
      {R"({"game_dir":")" + folder + R"(","eula":true,"language":[],"finalized":true})", "language", "1"},
      {R"({"game_dir":")" + folder + R"(","eula":true,"language":["xxXX"],"finalized":true})", "language", "2"},
  };
  // Error 1 marks an answer that is absent or declines, such as no game_dir, eula false or an
  // empty language list. Error 2 marks one that was given but cannot be used, such as a relative
  // folder or the language xxXX. For the field "eula" the pointer read is /form/eula/error.
  for (const auto& c : cases) {
    const auto answer = agent.Http("POST", "/install/vantor", c.answers);
    // Unusable answers are not an HTTP error. Even with finalized set, the form comes back with
    // 202 and the install goes on asking.
    EXPECT_EQ(answer.status, 202) << c.answers;
    EXPECT_EQ(JsonAt(answer.body, std::string("/form/") + c.field + "/error"), c.error) << c.answers;
  }
  // A body that cannot be read as JSON is a bad request, unlike readable answers with a wrong
  // value.
  EXPECT_EQ(agent.Http("POST", "/install/vantor", "not json").status, 400);
  // Still asking: nothing was installed anywhere.
  EXPECT_EQ(agent.Http("GET", "/install/vantor").status, 201);
  // The last three cases named this folder with finalized set, so it would exist if one of them
  // had been accepted.
  EXPECT_FALSE(TestSupport::PathExists(folder));
}

// With refuse at 1, the first final answers come back with error 7 at the scripted field and the
// next ones pass. The field tome_path is not among the answers sent, so the error can only stem
// from the scenario.
TEST(AgentInstall, AScriptedRefusalComesBeforeTheAcceptance) {
  AgentProcess agent;
  ASSERT_TRUE(agent.SetScenario(
      R"({"install": {"duration_ms": 100, "refuse": 1, "refuse_error": 7, "refuse_field": "tome_path"}})"));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Http("POST", "/install", kInstall).status, 201);
  const std::string answers = Answers(agent.Root() + "/Games/Vantor", true);
  const auto refused = agent.Http("POST", "/install/vantor", answers);
  EXPECT_EQ(refused.status, 202);
  EXPECT_EQ(JsonAt(refused.body, "/form/tome_path/error"), "7");
  // The body is the same as the one just refused. That it now passes shows that the refusal was
  // used up, not that better answers were given.
  EXPECT_EQ(agent.Http("POST", "/install/vantor", answers).status, 200);
  EXPECT_TRUE(agent.WaitForEntry(OperationState("install", "finished")));
}

TEST(AgentInstall, WithoutAFormItStartsAtOnceInTheDefaultFolder) {
  AgentProcess agent;
  // With the form switched off, the first request is answered with 200 instead of 201, and no
  // answers are ever posted.
  ASSERT_TRUE(agent.SetScenario(R"({"install": {"duration_ms": 100, "form": false}})"));
  ASSERT_TRUE(agent.Start());
  const auto created = agent.Http("POST", "/install", kInstall);
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(JsonAt(created.body, "/response_uri"), "/install/vantor");
  ASSERT_TRUE(agent.WaitForEntry(OperationState("install", "finished")));
  EXPECT_TRUE(TestSupport::PathExists(agent.AgentFolder() + "/Games/Vantor/Vantor.app/Contents/Info.plist"));
}

TEST(AgentInstall, ACancelledInstallLeavesNothingBehindItsResource) {
  AgentProcess agent;
  // A minute is far longer than the test takes, so the install cannot finish before it is
  // cancelled.
  ASSERT_TRUE(agent.SetScenario(R"({"install": {"duration_ms": 60000}})"));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Http("POST", "/install", kInstall).status, 201);
  ASSERT_EQ(agent.Http("POST", "/install/vantor", Answers(agent.Root() + "/G", true)).status, 200);
  // The first DELETE cancels the install and removes its resource, so the GET and the second
  // DELETE both find nothing.
  EXPECT_EQ(agent.Http("DELETE", "/install/vantor").status, 200);
  EXPECT_EQ(agent.Http("GET", "/install/vantor").status, 404);
  EXPECT_EQ(agent.Http("DELETE", "/install/vantor").status, 404);
  EXPECT_EQ(agent.Http("GET", "/game").body, "{}");
  EXPECT_TRUE(agent.WaitForEntry(OperationState("install", "cancelled"), 0));
}

TEST(AgentInstall, PlayableBeforeTheEndTheGameIsThereAlready) {
  AgentProcess agent;
  // Playable from progress 0.0 on, with a minute still to go: the game can be played at once, and
  // the checks below cannot run into the end of the install.
  ASSERT_TRUE(agent.SetScenario(R"({"install": {"duration_ms": 60000, "playable_at": 0.0}})"));
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(agent.Http("POST", "/install", kInstall).status, 201);
  const std::string folder = agent.Root() + "/Games/Vantor";
  ASSERT_EQ(agent.Http("POST", "/install/vantor", Answers(folder, true)).status, 200);
  ASSERT_TRUE(agent.WaitForEntry(OperationState("install", "playable")));
  const auto progress = agent.Http("GET", "/install/vantor");
  // State 1003 lies between the 1001 of a running install and the 1004 of a finished one.
  EXPECT_EQ(JsonAt(progress.body, "/state"), "1003");
  EXPECT_EQ(JsonAt(progress.body, "/playable"), "true");
  const auto game = agent.Http("GET", "/game/vantor");
  EXPECT_EQ(game.status, 200);
  // The game is listed while its install is still under way, and the operation names the resource
  // where that install can be followed.
  EXPECT_EQ(JsonAt(game.body, "/operations"), R"([{"install":"/install/vantor"}])");
  EXPECT_TRUE(TestSupport::PathExists(folder + "/Vantor.app"));
}

}  // namespace
