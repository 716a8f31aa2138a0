// The manager against the stand-in agent as a process: the games-list and
// game polls with their notifications, the token and its rotation, the
// client's own reactions to 400, 401 and failed sends, the queue, the
// goodbye, and the reports' fan-out.
#include "Agent/AgentManagerImpl.h"

#include "Support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace {

using Standin::Journal::Entry;
using TestSupport::IsError;
using TestSupport::Notification;
using TestSupport::Shown;

// As a rule a test sets the scenario before the agent starts, and makes the manager before
// Initialize lets its worker poll. The listener then gathers notifications from the worker while
// the test thread waits on them with WaitFor.
class ManagerTest : public TestSupport::ManagerFixture {};

}  // namespace

// Walks the start-up: the list comes first, then the game's own answer, and InstallsInitialized
// closes it, once. Waiting for that last notification means the earlier ones are already recorded
// when the checks begin.
TEST_F(ManagerTest, TheGamesListIsReportedThenEveryGamesFirstAnswerThenInstallsInitialized) {
  ASSERT_TRUE(agent().SetScenario(R"({"games": {"ef": {"installed": true}, "vantor": {"installed": true}}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("InstallsInitialized"));

  const auto lists = listener_.Of("UpdateInstalledGames");
  ASSERT_FALSE(lists.empty());
  // Sorted first, because the order of the uids in the list is not part of the check.
  std::vector<std::string> uids = lists[0].uids;
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"ef", "vantor"})) << "\"client\" is the client's other name";
  const int list = listener_.IndexOf([](const Notification& n) { return n.name == "UpdateInstalledGames"; });
  const int efData = listener_.IndexOf([](const Notification& n) { return n.name == "UpdateGameData" && n.uid == "ef"; });
  const int initialized = listener_.IndexOf([](const Notification& n) { return n.name == "InstallsInitialized"; });
  EXPECT_LT(list, initialized);
  EXPECT_LT(efData, initialized) << "the game's first answer comes before";
  EXPECT_EQ(listener_.Of("InstallsInitialized").size(), 1u);
  for (const Notification& n : listener_.Notifications()) EXPECT_EQ(n.thread, "Policy Handler Thread") << n.name;

  const Agent::Scoped<Agent::GameResource> ef = manager_->FindGame("EF");
  ASSERT_TRUE(ef) << "made by the list";
  EXPECT_EQ(ef.Get(), manager_->FindGame("ef").Get()) << "uids name games without regard to case";
  EXPECT_TRUE(ef->Record()->GetServerData()->installed);
  EXPECT_TRUE(ef->Record()->GetServerData()->received);
  // GET /agent is how the client gets its token, so it may come without one; the other requests in
  // the journal must carry the valid token.
  for (const Entry& request : agent().Requests()) {
    if (request.path == "/agent" && request.verb == "GET") continue;  // the status needs no token
    EXPECT_EQ(request.auth, "valid") << request.verb << " " << request.path;
  }
}

TEST_F(ManagerTest, AListOfOnlyTheClientIsInitializedRightAfterIt) {
  ASSERT_TRUE(agent().SetScenario(R"({"games": {"vantor": {"installed": true}}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("InstallsInitialized"));
  const int list = listener_.IndexOf([](const Notification& n) { return n.name == "UpdateInstalledGames"; });
  // The client's own answer is not awaited, so a list that names nobody else leaves nothing to
  // wait for, and the notification right after the list must be InstallsInitialized.
  EXPECT_EQ(listener_.Notifications()[list + 1].name, "InstallsInitialized");
}

TEST_F(ManagerTest, ARotatedTokenIsReadAgainAndTheRequestSentOnceMore) {
  ASSERT_TRUE(agent().SetScenario(R"({"games": {"ef": {"installed": true}}, "rotate_token_after": 2})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("InstallsInitialized"));
  // An empty body makes this a GET, one more request on /game that can run into the rotated token.
  manager_->SimpleCommand("/game", "");
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.auth == "stale" && e.status == 401; }))
      << Shown(agent().Requests());
  // The journal's length after the rejection. The search below starts there, so a good /game
  // answer from before the rotation cannot count as the repeat.
  const size_t stale = agent().Requests().size();
  // After the pause, a status check for the new token, and the same request again.
  EXPECT_TRUE(TestSupport::Eventually([&] {
    const auto requests = agent().Requests();
    for (size_t i = stale; i < requests.size(); ++i) {
      if (requests[i].path == "/game" && requests[i].auth == "valid" && requests[i].status == 200) return true;
    }
    return false;
  })) << "sent again with the new token:\n" << Shown(agent().Requests());
  EXPECT_TRUE(listener_.Of("ErrorReported").empty());
}

// The fault answers 400 twice, which uses up the first send and the one resend. The error is then
// reported for "__system__" and not for the game whose poll failed.
TEST_F(ManagerTest, TwoBadRequestsOnAGamePollAreError2300) {
  ASSERT_TRUE(agent().SetScenario(
      R"({"games": {"ef": {"installed": true}}, "faults": [{"verb": "GET", "path": "/game/ef", "status": 400, "times": 2}]})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "__system__", 2300); }));
  EXPECT_EQ(agent().Requests("/game/ef").size(), 2u) << "the poll allows one resend in its life";
}

TEST_F(ManagerTest, AnAgentThatCannotBeFoundIsTheAgentError) {
  // No agent is running and none lies where the client looks.
  std::filesystem::remove_all(agent().BundlePath());
  Make();
  manager_->Initialize();
  // Code 1 stands for an agent that is not there at all, code 2 for one that lies on disk but
  // cannot be used. With nothing found there is no path to name, so filename is empty.
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "agent", 1); }));
  const Notification error = listener_.Of("ErrorReported")[0];
  EXPECT_EQ(error.error.details, (Agent::StringMap{{"filename", ""}}));
  EXPECT_TRUE(error.error.flag);
  EXPECT_EQ(server_->StatusCheck().GetErrorCode(), Agent::kStatusCheckNotFound);
}

TEST_F(ManagerTest, ThreeRejectedTokensInARowEndTheMessage) {
  ASSERT_TRUE(agent().SetScenario(R"({"faults": [{"path": "/game", "status": 401, "times": -1}]})"));
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor([](const Notification& n) { return IsError(n, "agent", 2); }))
      << "the agent is there (code 2), but it cannot be spoken to";
  // The third rejection ends the message, so a fourth request here would mean that the manager
  // went on sending after giving up.
  EXPECT_EQ(agent().Requests("/game").size(), 3u) << "not one more";
  EXPECT_EQ(listener_.Of("ErrorReported")[0].error.details.at("filename"), agent().BundlePath());
}

// Two halves: an agent reachable over the pipe alone, where a failed send over curl makes the
// manager switch; and an agent that drops what is sent to /game, where switching does not help and
// the message ends in error 2.
TEST_F(ManagerTest, AFailedSendSwitchesToTheSocketAndThreeInARowEndTheMessage) {
  ASSERT_TRUE(agent().SetScenario(R"({"transports": "pipe"})"));
  ASSERT_TRUE(agent().Start());
  Make(Transport::TransportCurl);
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("UpdateInstalledGames")) << "the list came over the socket";
  EXPECT_EQ(server_->GetTransportType(), Transport::TransportNamedPipe);
  EXPECT_NE(standin_.Log().find("Transport changed to NAMEDPIPE."), std::string::npos);
  const auto lists = agent().Requests("/game");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back().transport, "pipe");
  manager_->Shutdown();

  TestSupport::StandinAgent second;
  ASSERT_TRUE(second.Process().SetScenario(
      R"({"faults": [{"path": "/game", "drop": true, "times": -1}]})"));
  ASSERT_TRUE(second.Process().Start());
  auto server = second.Server();
  Agent::AgentManagerImpl manager(server);
  TestSupport::RecordingListener listener;
  manager.RegisterListener(&listener);
  manager.Initialize();
  ASSERT_TRUE(listener.WaitFor([](const Notification& n) { return IsError(n, "agent", 2); }));
  // One of the three sends goes over the socket and reaches the agent twice, once under each name:
  // 1 + 1 + 2 = 4 entries in the journal.
  EXPECT_EQ(second.Process().Requests("/game").size(), 4u)
      << "three sends, the socket's on both its names:\n" << Shown(second.Process().Requests());
  // Stops the worker while the listener still lives: the listener is declared after the manager
  // and so is destroyed before it.
  manager.Shutdown();
}

TEST_F(ManagerTest, ShutdownSaysGoodbyeToTheAgent) {
  ASSERT_TRUE(agent().Start());
  Make();
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("UpdateInstalledGames"));
  manager_->Shutdown();
  const auto agentRequests = agent().Requests("/agent");
  // Calling back() on an empty vector is undefined, so an empty result has to stop the test here.
  ASSERT_FALSE(agentRequests.empty());
  EXPECT_EQ(agentRequests.back().verb, "DELETE");
  EXPECT_EQ(agent().WaitForExit(), 0) << "the agent ends on the goodbye";
}

// Commands given before Initialize wait in the queue and go out on the worker's first turn, ahead
// of the polls. A command given from a callback is on the worker already, so it is sent before the
// call returns instead of being queued.
TEST_F(ManagerTest, QueuedCommandsRunOnTheWorkerInOrderAndAtOnceFromACallback) {
  ASSERT_TRUE(agent().Start());
  Make();
  // From a callback on the worker, a command runs before the call returns.
  std::atomic<size_t> postsSeenInCallback{0};
  // Set before Initialize, so the worker cannot be calling the listener while the callback is
  // assigned.
  listener_.onNotification = [&](const Notification& n) {
    // Acts on the first list alone: once the counter is above 0, a later list returns here and
    // sends no further POST.
    if (n.name != "UpdateInstalledGames" || postsSeenInCallback) return;
    manager_->SetBetaOptIn(false);
    // Counted inside the callback: the two queued POSTs plus this one make 3. Had the call merely
    // been queued, the journal would show 2 at this point.
    size_t posts = 0;
    for (const Entry& e : agent().Requests("/agent")) posts += e.verb == "POST";
    postsSeenInCallback = posts;
  };
  manager_->SetBetaOptIn(true);
  manager_->SimpleCommand("/agent", R"({"opt_in_feedback":false})");
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("UpdateInstalledGames"));
  ASSERT_TRUE(TestSupport::Eventually([&] { return postsSeenInCallback.load() != 0; }));
  EXPECT_EQ(postsSeenInCallback.load(), 3u);

  const auto requests = agent().Requests();
  std::vector<std::string> order;
  for (const Entry& e : requests) {
    // GETs of /agent are left out, as status checks may fall in between. A GET has an empty body
    // here, hence the trailing space in "GET /game " below.
    if (e.verb == "POST" || e.path == "/game") order.push_back(e.verb + " " + e.path + " " + e.body);
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], R"(POST /agent {"opt_in_feedback":true})") << "the queue in its order";
  EXPECT_EQ(order[1], R"(POST /agent {"opt_in_feedback":false})");
  EXPECT_EQ(order[2], "GET /game ") << "before the polls of that turn";
  size_t optIns = 0;
  // The other two commands send false, so a body with true can only stem from the first
  // SetBetaOptIn.
  for (const Entry& e : requests) optIns += e.body == R"({"opt_in_feedback":true})";
  EXPECT_EQ(optIns, 1u) << "a one-shot command is sent once";
}

TEST_F(ManagerTest, InIsolatedModeNoListIsPolled) {
  ASSERT_TRUE(agent().SetScenario(R"({"games": {"ef": {"installed": true}}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  // Set before Initialize, so that the worker's first turn already knows the mode.
  manager_->SetIsolatedMode(true);
  manager_->Initialize();
  const Agent::Scoped<Agent::GameResource> ef = manager_->FindGame("ef");
  EXPECT_TRUE(ef->IsIsolated());
  manager_->SetBetaOptIn(true);
  manager_->SimpleCommand("/agent", "");
  // Status checks are GETs of /agent too, but the valid token marks this one as the queued
  // command. Once it is in, the worker has had a turn, and the absence of /game requests means
  // something.
  ASSERT_TRUE(WaitForRequest([](const Entry& e) { return e.path == "/agent" && e.verb == "GET" && e.auth == "valid"; }));
  EXPECT_TRUE(agent().Requests("/game").empty());
  EXPECT_TRUE(agent().Requests("/game/ef").empty());
}

TEST_F(ManagerTest, TheAgentsIdentityComesFromAFreshCheck) {
  ASSERT_TRUE(agent().SetScenario(R"({"status": {"session": "s-42"}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  // Initialize is not called here: the getters do their own status check on the calling thread.
  // When the check fails later on, the last known value is returned and the error is reported.
  EXPECT_STREQ(manager_->GetAgentVersion(), "7.1.0.4242");
  EXPECT_STREQ(manager_->GetAgentSession(), "s-42");
  EXPECT_EQ(manager_->GetAgentUser(), std::to_string(getuid()));
  ASSERT_TRUE(agent().Stop());
  std::filesystem::remove_all(agent().BundlePath());
  EXPECT_STREQ(manager_->GetAgentVersion(), "7.1.0.4242") << "the last known version";
  ASSERT_EQ(listener_.Of("ErrorReported").size(), 1u);
  EXPECT_TRUE(IsError(listener_.Of("ErrorReported")[0], "agent", 1));
  EXPECT_EQ(listener_.Of("ErrorReported")[0].thread, "") << "on the thread that asked";
}

TEST_F(ManagerTest, AnAgentOnDiskThatCannotBeStartedIsError2ForItsSession) {
  ASSERT_TRUE(agent().SetScenario(R"({"status": {"session": "s-42"}})"));
  ASSERT_TRUE(agent().Start());
  Make();
  EXPECT_STREQ(manager_->GetAgentSession(), "s-42");
  ASSERT_TRUE(agent().Stop());
  // There, but never started from a folder others may write.
  chmod(agent().AgentFolder().c_str(), 0777);
  EXPECT_STREQ(manager_->GetAgentSession(), "s-42") << "the last known session";
  // Put back before the assertions, since a failing ASSERT would leave the test with the folder
  // still open to others.
  chmod(agent().AgentFolder().c_str(), 0700);
  ASSERT_EQ(listener_.Of("ErrorReported").size(), 1u);
  const Notification error = listener_.Of("ErrorReported")[0];
  EXPECT_TRUE(IsError(error, "agent", 2)) << "a file lies at the agent's path";
  EXPECT_EQ(error.error.details, (Agent::StringMap{{"filename", agent().BundlePath()}}));
  EXPECT_EQ(error.error.message, "");
  EXPECT_TRUE(error.error.flag);
}

TEST_F(ManagerTest, ThePollsFollowTheManagersClock) {
  ASSERT_TRUE(agent().Start());
  TestSupport::FakeClock& clock = clock_;
  server_ = standin_.Server();
  // The clock is passed in here, so the time the polls go by moves with AdvanceMs alone.
  manager_ = std::make_unique<Agent::AgentManagerImpl>(server_, clock);
  manager_->RegisterListener(&listener_);
  manager_->Initialize();
  ASSERT_TRUE(listener_.WaitFor("UpdateInstalledGames")) << "a new poll is due at once";
  // A queued call runs on the worker's next turn: once its request is in,
  // the turn that ran the list (and timed it) is over.
  const auto turned = [this](const char* marker) {
    manager_->SimpleCommand(marker, "");
    return WaitForRequest([marker](const Entry& e) { return e.path == marker; });
  };
  ASSERT_TRUE(turned("/gamesession/first"));
  // 299,000 ms stay just short of the list's interval; the later 1,001 ms bring the total to
  // 300,001 ms, past 5 minutes. After each step Wake makes the worker look at the clock again.
  clock.AdvanceMs(299'000);
  manager_->Handler()->Wake();
  ASSERT_TRUE(turned("/gamesession/second"));
  const auto lists = agent().Requests("/game");
  EXPECT_EQ(lists.size(), 1u) << "not yet due:\n" << Shown(agent().Requests());
  // Taken before the clock moves on, so the first list's request, already in the journal, cannot
  // satisfy the wait below.
  const int64_t before = Standin::Journal::NowMicroseconds();
  clock.AdvanceMs(1'001);
  manager_->Handler()->Wake();
  EXPECT_TRUE(WaitForRequest([before](const Entry& e) { return e.path == "/game" && e.timeUs > before; }))
      << "due once its interval has passed on the clock:\n" << Shown(agent().Requests());
}

// ---- The reports' fan-out ---------------------------------------------------

namespace {

// Notes its calls in the same vector as the listeners, so the order between context and listeners
// can be compared. The vector is held by reference and must outlive the context. The getters
// return references too, which is why the empty text is a member and not a temporary.
class FakeContext : public Agent::InstallContext {
 public:
  explicit FakeContext(std::vector<std::string>& calls) : calls_(calls) {}
  const std::string& GetUid() const override { return uid_; }
  const std::string& GetInstructionsURL() const override { return empty_; }
  const std::string& GetInstructionsProduct() const override { return empty_; }
  const std::string& GetLocale() const override { return empty_; }
  const std::string& GetRegion() const override { return empty_; }
  Agent::InstallType GetInstallType() const override { return Agent::InstallDisk; }
  void ContextInitialized() override { calls_.push_back("context ContextInitialized"); }
  void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>&) override {
    calls_.push_back("context OnInstallFormRequest");
  }
  void OnRequestGameInstructions() override { calls_.push_back("context OnRequestGameInstructions"); }
  void OnInstallStarted() override { calls_.push_back("context OnInstallStarted"); }

 private:
  std::string uid_ = "ef";
  std::string empty_;
  std::vector<std::string>& calls_;
};

// A manager whose installations a test may fill in.
class ReportingManager : public Agent::AgentManagerImpl {
 public:
  using AgentManagerImpl::AgentManagerImpl;
  // Puts the context straight into the map instead of going through RegisterInstallation, so no
  // agent is needed and ContextInitialized is not called from here. The bare pointer is stored, so
  // the context must live as long as the manager may report to it. The map is changed under its
  // lock.
  void Register(Agent::InstallContext* context) {
    Tarnwick::Lock::ScopedMutex guard(installationsLock_);
    installations_[context->GetUid()] = context;
  }
};

// Puts its name before each entry, so two listeners that write to one vector show who was told
// first. The flag of a failed update is noted as "fresh"; the flag of a completed one is dropped.
class OrderListener : public Agent::AgentListener {
 public:
  OrderListener(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  void OnPlayable(const std::string& uid) override { calls_.push_back(name_ + " Playable " + uid); }
  void OnInstallStarted(const std::string& uid) override { calls_.push_back(name_ + " InstallStarted " + uid); }
  void OnUpdateComplete(const std::string& uid, bool) override { calls_.push_back(name_ + " UpdateComplete " + uid); }
  void OnClientUpdateComplete(const std::string& uid, const std::string& v) override {
    calls_.push_back(name_ + " ClientUpdateComplete " + uid + " " + v);
  }
  void OnUpdateFailed(const std::string& uid, bool fresh) override {
    calls_.push_back(name_ + " UpdateFailed " + uid + (fresh ? " fresh" : ""));
  }
  void OnPatchAvailable(const std::string& uid, const std::string&) override {
    calls_.push_back(name_ + " PatchAvailable " + uid);
  }
  void OnUpdateInstalledGames(const std::vector<std::string>&) override { calls_.push_back(name_ + " Games"); }
  void OnInstallsInitialized() override { calls_.push_back(name_ + " Initialized"); }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

}  // namespace

TEST(ManagerReports, EachReportReachesWhomItConcerns) {
  // The server pointer is empty and Initialize is not called: the reports are made directly and
  // reach the listeners before the call returns.
  Agent::Scoped<Agent::AgentServer> none;
  ReportingManager manager(none);
  std::vector<std::string> calls;
  OrderListener first("first", calls);
  OrderListener second("second", calls);
  manager.RegisterListener(&first);
  manager.RegisterListener(&second);
  OrderListener stranger("stranger", calls);
  manager.UnregisterListener(&stranger);  // never registered: nothing changes

  // The two names of the desktop client are treated differently. A completed update of "vantor"
  // becomes ClientUpdateComplete with the version, while the same for "client" is silent; a failed
  // one of "client" is passed on if fresh and dropped otherwise. The last two rows expect nothing
  // because no context is registered yet.
  struct Case {
    std::function<void()> report;
    std::vector<std::string> calls;
  } const cases[] = {
      {[&] { manager.ReportPlayable("vantor"); }, {}},
      {[&] { manager.ReportPlayable("client"); }, {}},
      {[&] { manager.ReportPlayable("ef"); }, {"first Playable ef", "second Playable ef"}},
      {[&] { manager.ReportPatchAvailable("vantor", "2"); }, {}},
      {[&] { manager.ReportUpdateCompleted("vantor", "7.2", true); },
       {"first ClientUpdateComplete vantor 7.2", "second ClientUpdateComplete vantor 7.2"}},
      {[&] { manager.ReportUpdateCompleted("client", "7.2", true); }, {}},
      {[&] { manager.ReportUpdateCompleted("ef", "1.1", false); }, {"first UpdateComplete ef", "second UpdateComplete ef"}},
      {[&] { manager.ReportUpdateFailed("client", false); }, {}},
      {[&] { manager.ReportUpdateFailed("client", true); },
       {"first UpdateFailed client fresh", "second UpdateFailed client fresh"}},
      {[&] { manager.ReportUpdateFailed("ef", false); }, {"first UpdateFailed ef", "second UpdateFailed ef"}},
      {[&] { manager.ReportInstallFormRequest("ef", Agent::MakeScoped<Agent::InstallForm>()); }, {}},
      {[&] { manager.ReportGameInstructionsRequest("ef"); }, {}},
  };
  for (const Case& c : cases) {
    calls.clear();
    c.report();
    EXPECT_EQ(calls, c.calls);
  }

  FakeContext context(calls);
  manager.Register(&context);
  calls.clear();
  manager.ReportInstallStarted("ef");
  EXPECT_EQ(calls, (std::vector<std::string>{"context OnInstallStarted", "first InstallStarted ef",
                                             "second InstallStarted ef"}))
      << "the installation's context first";
  calls.clear();
  manager.ReportInstallFormRequest("ef", Agent::MakeScoped<Agent::InstallForm>());
  manager.ReportGameInstructionsRequest("ef");
  manager.ReportInstallFormRequest("EF", Agent::MakeScoped<Agent::InstallForm>());
  EXPECT_EQ(calls, (std::vector<std::string>{"context OnInstallFormRequest", "context OnRequestGameInstructions",
                                             "context OnInstallFormRequest"}))
      << "to the context alone, under its uid letter case aside";
}

// Of the four listed uids, vantor and client are not awaited and wow has already answered, which
// leaves ef; its answer completes the set. An answer that arrives before the list has to be
// remembered, or the wait for wow would not end.
TEST(ManagerReports, InstallsAreInitializedOnceEveryListedGameHasAnswered) {
  Agent::Scoped<Agent::AgentServer> none;
  Agent::AgentManagerImpl manager(none);
  std::vector<std::string> calls;
  OrderListener listener("l", calls);
  manager.RegisterListener(&listener);
  manager.ReportInstallInitialResponse("wow");  // answered before the list came
  manager.ReportInstallList({"vantor", "client", "ef", "wow"});
  EXPECT_EQ(calls, std::vector<std::string>{"l Games"});
  manager.ReportInstallInitialResponse("vantor");
  EXPECT_EQ(calls, std::vector<std::string>{"l Games"}) << "the client's answers are not awaited";
  manager.ReportInstallInitialResponse("ef");
  EXPECT_EQ(calls, (std::vector<std::string>{"l Games", "l Initialized"}));
  manager.ReportInstallList({"other"});
  manager.ReportInstallInitialResponse("other");
  EXPECT_EQ(calls, (std::vector<std::string>{"l Games", "l Initialized", "l Games"})) << "reported once";
}
