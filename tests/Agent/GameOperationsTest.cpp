// Operations and games without an agent: the requests each phase sets up,
// the retries, the error answer, the games' operations, the installer's
// answers and the giving way, with the polls on a clock the test moves.
#include "Agent/GameResource.h"
#include "Agent/Operations.h"

#include "Support/FakeClock.h"
#include "Support/Parsed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Agent;
using TestSupport::Parsed;

// Keeps the reports an operation makes.
class Reports : public AgentEvents {
 public:
  // Errors are the one kind of report kept. The other overrides are empty, so a test that passes a
  // Reports sees nothing of them.
  void ReportError(const AgentErrorData& error) override { errors.push_back(error); }
  void ReportStatusChanged(const std::string&, int) override {}
  void ClearError(const std::string&, int) override {}
  void ReportProgress(const std::string&, const Scoped<InstallProgressInfo>&, bool) override {}
  void ReportGameStatus(const std::string&, const Scoped<GameData>&) override {}
  void ReportPlayable(const std::string&) override {}
  void ReportPatchAvailable(const std::string&, const std::string&) override {}
  void ReportInstallStarted(const std::string&) override {}
  void ReportOperationStatus(const std::string&, AgentOpType, OperationStatus) override {}
  void ReportUpdateStarted(const std::string&, bool) override {}
  void ReportUpdateCompleted(const std::string&, const std::string&, bool) override {}
  void ReportUpdateFailed(const std::string&, bool) override {}
  void ReportRebaseStarted(const std::string&) override {}
  void ReportRebaseComplete(const std::string&) override {}
  void ReportBackfillStarted(const std::string&) override {}
  void ReportBackfillCompleted(const std::string&) override {}
  void ReportInstallFormRequest(const std::string&, const Scoped<InstallForm>&) override {}
  void ReportGameInstructionsRequest(const std::string&) override {}
  void ReportUninstallResult(const std::string&) override {}
  void ReportInstallList(const std::vector<std::string>&) override {}
  void ReportInstallInitialResponse(const std::string&) override {}

  std::vector<AgentErrorData> errors;
};

// Gives each test its own clock and policy handler, so policies registered by one test are never
// due in another. Games are created against handler_, and the tests then look at which policies
// RunDue names.
class GameOperationsTest : public testing::Test {
 protected:
  // The polls hold their games, which hold the handler.
  ~GameOperationsTest() override { handler_->UnregisterAll(); }

  // Ends the runs of what is due now; the keys that were due.
  std::vector<std::string> RunDue() {
    std::vector<Scoped<Policy>> due;
    handler_->SynthesizePolicies(due);
    std::vector<std::string> names;
    for (const auto& policy : due) {
      // Resetting the timer ends this run, so the next call speaks only for what has become due
      // since. The installer test relies on this, calling RunDue once per row.
      handler_->ResetTimer(policy);
      names.push_back(PolicyName(policy));
    }
    return names;
  }
  // Finds the name by identity: each known key is looked up in the handler and the policy found
  // there compared by pointer. A due policy whose name was not given to Know comes back as "?", so
  // it shows up in the result instead of being dropped.
  std::string PolicyName(const Scoped<Policy>& policy) {
    for (const auto& [key, name] : keys_) {
      if (handler_->Find(key).Get() == policy.Get()) return name;
    }
    return "?";
  }
  // Only hashes and stores the name, so it may be called before the policy is registered, as the
  // tests do ahead of GameResource::Create.
  void Know(const std::string& name) { keys_.emplace_back(ResourceHash::Of(name), name); }

  // Must stay declared before handler_, whose initializer takes it: members are built in order of
  // declaration and destroyed in reverse.
  TestSupport::FakeClock clock_;
  Scoped<PolicyHandler> handler_ = MakeScoped<PolicyHandler>(clock_);
  std::vector<std::pair<ResourceHash, std::string>> keys_;
};

// A game whose record already says it is installed.
Scoped<GameData> Installed(const std::string& uid) {
  auto game = MakeScoped<GameData>(uid);
  game->SyncInstalled(true);
  return game;
}

}  // namespace

TEST(OperationBase, EachPhaseSetsUpItsRequest) {
  // The last argument chooses the first phase: true leads to the POST that starts the operation,
  // false, as for the uninstall below, to a GET on the URI it was given.
  InstallOperation fresh("ef", Installed("ef"), true);
  Transport::Parameters request;
  fresh.InitializeRequest(request);
  EXPECT_STREQ(request.verb, "POST");
  EXPECT_STREQ(request.path, "/update") << "an installed game is updated";
  // The body is read by its length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(request.body, request.bodyLength), R"({"uid":"ef"})");

  UninstallOperation found("ef", Installed("ef"), false);
  found.SetUri("/uninstall/ef/7");
  // Cleared before each reuse, so that no verb, path or body of the previous request can satisfy
  // the checks that follow.
  request.Reset();
  found.InitializeRequest(request);
  EXPECT_STREQ(request.verb, "GET") << "an operation found in the agent's list asks its state first";
  EXPECT_STREQ(request.path, "/uninstall/ef/7");
  EXPECT_EQ(request.bodyLength, 0u);

  // Cancel returns true when there was something to cancel, and the next request then becomes the
  // DELETE.
  EXPECT_TRUE(found.Cancel());
  request.Reset();
  found.InitializeRequest(request);
  EXPECT_STREQ(request.verb, "DELETE");
  EXPECT_STREQ(request.path, "/uninstall/ef/7") << "the URI as it stands";
  // Reset makes the operation idle, from where Cancel returns false and leaves the phase alone.
  found.Reset();
  EXPECT_FALSE(found.Cancel()) << "nothing to cancel when idle";
  EXPECT_EQ(found.Phase(), PhaseIdle);
  request.Reset();
  found.InitializeRequest(request);
  EXPECT_STREQ(request.verb, "") << "idle: no request";
}

TEST(OperationBase, TwoResendsInTheOperationsWholeLife) {
  VersionOperation version("ef", Installed("ef"), true);
  EXPECT_TRUE(version.ShouldRetry());
  EXPECT_TRUE(version.ShouldRetry());
  EXPECT_FALSE(version.ShouldRetry()) << "the third rejection ends it";
  EXPECT_EQ(version.Phase(), PhaseIdle);
  EXPECT_FALSE(version.ShouldRetry()) << "and never resets";
}

TEST(OperationBase, AnErrorAnswerIsReportedWithItsMessageOnlyFor2600) {
  for (const int code : {2600, 2410}) {
    // A new operation for each code, since handling the answer leaves the operation idle.
    auto operation = MakeScoped<InstallOperation>("ef", MakeScoped<GameData>("ef"), true);
    OperationMessage message(operation);
    Reports reports;
    ParsedData body = Parsed(R"({"error": )" + std::to_string(code) +
                             R"(, "error_details": {"filename": "/x"}, "error_message": "in use"})");
    message.HandleErrorResponse(&reports, &body);
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_EQ(reports.errors[0].target, "ef");
    EXPECT_EQ(reports.errors[0].code, code);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(reports.errors[0].details, (StringMap{{"filename", "/x"}}));
    // Both bodies carry "in use"; for 2410 the report's message is empty all the same, while code
    // and details are passed on for both.
    EXPECT_EQ(reports.errors[0].message, code == 2600 ? "in use" : "");
    EXPECT_EQ(operation->Phase(), PhaseIdle);
  }
  auto version = MakeScoped<VersionOperation>("ef", Installed("ef"), true);
  OperationMessage message(version);
  Reports reports;
  ParsedData busy = Parsed(R"({"error": 2426})");
  message.HandleErrorResponse(&reports, &busy);
  EXPECT_TRUE(reports.errors.empty()) << "a version check handles 2426 quietly";
}

TEST(OperationBase, ThePolicyKeyIsTheUidAndTheNameWithoutRegardToCase) {
  InstallOperation lower("ef", MakeScoped<GameData>("ef"), true);
  InstallOperation upper("EF", MakeScoped<GameData>("EF"), true);
  EXPECT_EQ(lower.GetPolicyDescriptor().text, "ef Update");
  EXPECT_EQ(lower.GetPolicyDescriptor(), upper.GetPolicyDescriptor());
  // The hash of the upper-case text equals that of "ef Update", so uids differing only in case
  // share one policy key.
  EXPECT_EQ(lower.GetPolicyDescriptor().hash, GetHash("EF UPDATE"));
}

TEST_F(GameOperationsTest, AGameStartsItsVersionCheckAndItsPollAtOnce) {
  Know("game data ef");
  Know("ef Version");
  const Scoped<GameResource> game = GameResource::Create("ef", handler_, false);
  std::vector<std::string> due = RunDue();
  // Sorted because the order in which the handler lists due policies is not what is tested.
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"ef Version", "game data ef"}));
  // 3,600,000,000 microseconds are 3,600 seconds: the version check repeats hourly.
  EXPECT_EQ(handler_->Find(ResourceHash::Of("ef Version"))->IntervalMicroseconds(), 3'600'000'000u);
  // Create has made this operation by itself; the test never called StartOperation.
  ASSERT_TRUE(game->FindOperation(AgentOpVersion));

  const Scoped<GameResource> isolated = GameResource::Create("iso", handler_, true);
  EXPECT_FALSE(handler_->Find(ResourceHash::Of("game data iso"))) << "an isolated game polls nothing";
  EXPECT_FALSE(isolated->SyncRemoteData(GameData("x"), {{"install", "/install/iso"}}));
  EXPECT_FALSE(isolated->FindOperation(AgentOpUpdate)) << "and merges no answer";
}

TEST_F(GameOperationsTest, ListedOperationsAreTakenUpByTypeWithTheirUris) {
  const Scoped<GameResource> game = GameResource::Create("ef", handler_, false);
  // Started here before the list arrives, so the listed entry has to attach its URI to this
  // operation rather than make a second one.
  const Scoped<Operation> install = game->StartOperation(AgentOpUpdate);
  EXPECT_TRUE(game->SyncRemoteData(GameData("x"), {{"update", "/update/ef/9"}}));
  EXPECT_EQ(game->FindOperation(AgentOpUpdate).Get(), install.Get()) << "\"update\" is the install operation";
  EXPECT_EQ(install->Uri(), "/update/ef/9");
  EXPECT_FALSE(game->SyncRemoteData(GameData("x"), {{"update", "/update/ef/9"}})) << "no change the second time";

  EXPECT_TRUE(game->SyncRemoteData(GameData("x"), {{"repair", "/repair/ef"}, {"repair", "/repair/ef"}}));
  const Scoped<Operation> repair = game->FindOperation(AgentOpRepair);
  ASSERT_TRUE(repair);
  // It is found under AgentOpRepair but reports its own type as ignored: the type it is filed
  // under and the type it acts as differ here.
  EXPECT_EQ(repair->GetOpType(), AgentOpIgnored);
  EXPECT_EQ(repair->PreProcessOperation(), MessageDone) << "an ignored operation never sends";
  EXPECT_EQ(game->FindOperation(AgentOpRepair).Get(), repair.Get()) << "one per type, however often it is listed";
  EXPECT_EQ(GameResource::TypeOfListedOperation("delinstallres"), AgentOpDeleteInstallResource);
  // A name that is not recognised maps to the ignored type.
  EXPECT_EQ(GameResource::TypeOfListedOperation("teleport"), AgentOpIgnored);
}

TEST_F(GameOperationsTest, InstallsAndRegistrationsGiveWayAndBackgroundDownloadsToInstallsAndSessions) {
  const Scoped<GameResource> game = GameResource::Create("ef", handler_, false);
  game->Record()->SyncInstalled(true);
  const Scoped<Operation> install = game->StartOperation(AgentOpUpdate);
  const Scoped<Operation> registration = game->StartOperation(AgentOpRegister);
  const Scoped<Operation> backfill = game->StartOperation(AgentOpBackfill);
  const Scoped<Operation> version = game->FindOperation(AgentOpVersion);
  // Create started the version check; resetting it provides the idle operation for the last
  // expectation.
  version->Reset();

  // Comes before the Execute call because the backfill must still be in its first phase to show
  // that nothing touched it.
  game->PauseLowerPriorityOperations(AgentOpVersion);
  EXPECT_EQ(backfill->Phase(), PhaseInitialization) << "a version check makes nothing give way";
  game->PauseLowerPriorityOperations(AgentOpExecute);
  EXPECT_EQ(backfill->Phase(), PhaseCancel);
  EXPECT_EQ(install->Phase(), PhaseInitialization);

  // The install, which the Execute call left running, is cancelled only here, together with the
  // registration.
  game->PauseBlockingOperations();
  EXPECT_EQ(install->Phase(), PhaseCancel);
  EXPECT_EQ(registration->Phase(), PhaseCancel);
  EXPECT_EQ(version->Phase(), PhaseIdle) << "an idle operation stays idle";
}

TEST_F(GameOperationsTest, AnswersFromTheInstallerChangeTheRecordAndSendWhenSomethingSentChanged) {
  Know("ef Update");
  const Scoped<GameResource> game = GameResource::Create("ef", handler_, false);
  game->StartOperation(AgentOpUpdate);
  // Uses up the first runs, so that the first row sees only its own effect. The version check and
  // the game data poll are due here too; the clock stands still afterwards, so they do not come
  // back among the rows.
  RunDue();
  // The rows build on one another and must keep their order. Adding frFR sends the first time and
  // not the second; removing itIT, which was never added, sends nothing, while removing frFR does
  // and leaves the list empty.
  struct Case {
    const char* answers;
    // True when the row makes "ef Update", and nothing else, due. A change to the record alone is
    // not enough: expansionLevel 3 is stored without a send.
    bool sends;
  } const cases[] = {
      {R"({"expansionLevel": 3})", false},
      {R"({"game_dir": "/Games/EF"})", true},
      {R"({"game_dir": "/Games/EF"})", false},
      {R"({"eula": true, "authentication_key": "K"})", true},
      {R"({"primary_language": "deDE"})", true},
      {R"({"add_language": "frFR"})", true},
      {R"({"add_language": "frFR"})", false},
      {R"({"remove_language": "itIT"})", false},
      {R"({"remove_language": "frFR"})", true},
      {R"({"selected_locale": "deDE", "selected_locale_audio": "deDE", "shortcut": "desktop"})", true},
      {R"({"tome_path": "/Volumes/Tome", "tome_torrent": "magnet:x"})", true},
      {R"({"tome_path": "/Volumes/Tome"})", false},
      {R"({"tome_torrent": "/Volumes/Tome"})", true},
      {R"({"finalized": true})", true},
      {R"({"force_interrupt": false})", false},
      {R"({"force_interrupt": true})", true},
      {R"({"game_dir": 5, "eula": "yes"})", false},
  };
  for (const Case& c : cases) {
    game->ModifyConfiguration(Parsed(c.answers));
    EXPECT_EQ(RunDue() == std::vector<std::string>{"ef Update"}, c.sends) << c.answers;
  }
  // Read after all rows, so it also shows that the last one, with a number for the folder and a
  // string for the eula, left both earlier values in place.
  const Scoped<LocalRequestInfo> answers = game->Record()->GetRequestInfo();
  EXPECT_EQ(answers->expansionLevel, 3);
  EXPECT_EQ(answers->installFolder, "/Games/EF");
  EXPECT_TRUE(answers->eulaAccepted);
  EXPECT_EQ(answers->authenticationKey, "K");
  EXPECT_EQ(answers->primaryLanguage, "deDE");
  EXPECT_TRUE(answers->languages.empty());
  EXPECT_EQ(answers->locale, "deDE");
  EXPECT_EQ(answers->audioLocale, "deDE");
  EXPECT_EQ(answers->shortcut, "desktop");
  // The row with both tome keys kept the path, which is why repeating that path sent nothing.
  // Naming the same text as a torrent then changed only the kind, and that was sent.
  EXPECT_EQ(answers->tomeSource, "/Volumes/Tome");
  EXPECT_EQ(answers->installType, InstallTorrent) << "the same source, now of the other kind";
  EXPECT_TRUE(answers->finalized);

  auto whole = MakeScoped<LocalRequestInfo>();
  whole->installFolder = "/Other";
  // Taken before the replacement, so the old record can be checked after the game has moved on to
  // the new one.
  const Scoped<LocalRequestInfo> before = game->Record()->GetRequestInfo();
  game->ModifyConfiguration(whole);
  // Compared by pointer: the game holds the very object passed in, not a copy of its fields.
  EXPECT_EQ(game->Record()->GetRequestInfo().Get(), whole.Get()) << "the record as a whole";
  EXPECT_EQ(before->installFolder, "/Games/EF") << "a record handed out is never changed";
  EXPECT_EQ(RunDue(), std::vector<std::string>{"ef Update"});
}
