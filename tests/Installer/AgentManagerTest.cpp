// The installer's agent manager without an agent: the records the agent
// client's reports leave for each product, the agent's codes as the
// installer's errors, the impediment timer on a clock the test moves, the
// progress wait and the client's command-line arguments.
#include "BootstrapperLib/Agent/AgentManager.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"
#include "Support/Waiting.h"

#include "BootstrapperLib/Errors/BootstrapperException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::FakeWindow;

// The manager's clock is read in nanoseconds; the ull suffix keeps products such as 1000 * kSecond
// in unsigned 64-bit arithmetic.
constexpr uint64_t kSecond = 1'000'000'000ull;

// The tests play the agent client: they call the manager's handlers or hand it an EventInfo, then
// read the two product records or the exception raised. Time passes for the manager only when a
// test moves `now`.
class AgentRecords : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    launch = Launch(MakeApp("Emberfall Beta Setup.app"), {"--vantdir=" + (root / "service")});
    // The lambda reads `now` through `this` at each call, so the manager sees every change at once
    // and must not outlive the fixture.
    manager = std::make_unique<B::AgentManager>(launch.get(), [this] { return now.load(); });
  }
  void TearDown() override {
    // The manager works on the raw pointer taken from `launch`, so it has to go first.
    manager.reset();
    launch.reset();
    World::TearDown();
  }

  // The error the check of a code raises (its code, and the carried
  // agent code or text); 0 for none.
  struct Raised {
    int code = 0;
    // -1 means that the exception carried no agent code.
    int32_t agentCode = -1;
    std::string text;
  };
  // Each call builds a fresh EventInfo, so how long a code has stood can only be remembered in the
  // manager. With `timed` the code goes through the check that measures time, without it through
  // the one that judges the code alone.
  Raised Check(int32_t code, std::map<std::string, std::string> details = {}, bool timed = true) {
    B::EventInfo info;
    info.SetError(code, details);
    Raised raised;
    try {
      if (timed) {
        manager->CheckUpdateErrorCode(info);
      } else {
        manager->HandleFatalError(info);
      }
    } catch (B::BootstrapperException* e) {
      // The installer throws its exceptions as pointers, so whoever catches one must delete it.
      const std::unique_ptr<B::BootstrapperException> owned(e);
      raised.code = owned->code();
      // The exception's class decides what it carries: a generic error brings the agent's code, a
      // string one the text. A failed cast leaves the default in place.
      if (auto* agent = dynamic_cast<B::BootstrapperExceptionInt_T<B::kErrorGeneric>*>(owned.get()))
        raised.agentCode = agent->details();
      if (auto* text = dynamic_cast<B::BootstrapperExceptionStr*>(owned.get())) raised.text = text->getParam();
    }
    return raised;
  }

  InstallerFixture::LaunchManagerPtr launch;
  // Atomic because the progress test moves the clock from a second thread while the manager reads
  // it.
  std::atomic<uint64_t> now{1000 * kSecond};
  std::unique_ptr<B::AgentManager> manager;
};

TEST_F(AgentRecords, FatalCodesBecomeTheInstallersErrors) {
  struct Case {
    int32_t agentCode;
    std::map<std::string, std::string> details;
    int error;
    int32_t carried;
    std::string text;
  };
  // A code either has an installer error of its own, falls back to the generic error that carries
  // it, or raises nothing. 2602 shows the first two: with a file name it reports the running
  // application, without one it becomes generic with 2602. 803 raises nothing here, as only the
  // timed check ends an update over it.
  const std::vector<Case> cases = {
      {2210, {}, B::kErrorDownload, -1, ""},
      {2214, {}, B::kErrorDownload, -1, ""},
      {1, {}, B::kErrorAgentLaunch, -1, ""},
      {3, {}, B::kErrorAgentLaunch, -1, ""},
      {2510, {}, B::kErrorUnderMinSpec, -1, ""},
      {2602, {{"filename", "/Apps/Game.app"}}, B::kErrorRunningApplication, -1, "/Apps/Game.app"},
      {2602, {}, B::kErrorGeneric, 2602, ""},
      {2100, {}, B::kErrorGeneric, 2100, ""},
      {2700, {}, B::kErrorGeneric, 2700, ""},
      {2701, {}, 0, -1, ""},
      {4, {}, 0, -1, ""},
      {803, {}, 0, -1, ""},
      {0, {}, 0, -1, ""},
  };
  for (const Case& c : cases) {
    const Raised raised = Check(c.agentCode, c.details, false);
    EXPECT_EQ(raised.code, c.error) << c.agentCode;
    EXPECT_EQ(raised.agentCode, c.carried) << c.agentCode;
    EXPECT_EQ(raised.text, c.text) << c.agentCode;
  }
}

TEST_F(AgentRecords, AnImpedimentEndsTheUpdateOnlyAfterStandingForMoreThan15Seconds) {
  EXPECT_EQ(Check(803).code, 0) << "first seen";
  now += 14 * kSecond;
  EXPECT_EQ(Check(803).code, 0) << "14 s";
  now += 2 * kSecond;
  // The time counts from the first sighting, 14 + 2 = 16 s ago, and not from the previous check 2
  // s ago.
  EXPECT_EQ(Check(803).code, B::kErrorDownload) << "16 s";

  EXPECT_EQ(Check(801).code, 0) << "another code starts the measure again";
  now += 15 * kSecond;
  EXPECT_EQ(Check(801).code, 0) << "exactly 15 s is not more";
  // One nanosecond past 15 s is enough.
  now += 1;
  EXPECT_EQ(Check(801).code, B::kErrorDiskFull);

  EXPECT_EQ(Check(802).code, 0);
  now += 10 * kSecond;
  // Code 0 drops the measure. If it did not, the next 802 would already be 20 s old and would
  // raise.
  EXPECT_EQ(Check(0).code, 0) << "resolved";
  now += 10 * kSecond;
  EXPECT_EQ(Check(802).code, 0) << "a new measure after the resolution";
  now += 16 * kSecond;
  // 802 has no installer error of its own, so it arrives as the generic error with the code
  // attached.
  const Raised other = Check(802);
  EXPECT_EQ(other.code, B::kErrorGeneric);
  EXPECT_EQ(other.agentCode, 802);
}

TEST_F(AgentRecords, EachReportReachesTheRecordOfItsProduct) {
  manager->OnStatusChanged("vantor", 1003);
  manager->OnStatusChanged("tarnwick_update_agent", 1004);
  // A product that is neither of the two must leave both records alone; a stray 7 would show in
  // the checks below.
  manager->OnStatusChanged("some_game", 7);
  EXPECT_EQ(manager->clientInfo().Get().status, 1003);
  EXPECT_EQ(manager->agentInfo().Get().status, 1004);

  manager->OnErrorReported({"VANTOR", 2602, {{"filename", "x"}}, "", false});
  EXPECT_EQ(manager->clientInfo().Code(), 2602) << "uids are matched in any case";
  EXPECT_EQ(manager->clientInfo().Get().details.at("filename"), "x");
  EXPECT_EQ(manager->agentInfo().Code(), 0);
  // A clear counts only if it names the code that stands, so a late clear for an earlier error
  // cannot remove a newer one.
  manager->OnErrorCleared("vantor", 99);
  EXPECT_EQ(manager->clientInfo().Code(), 2602) << "another code is not cleared";
  manager->OnErrorCleared("vantor", 2602);
  EXPECT_EQ(manager->clientInfo().Code(), 0);
  EXPECT_EQ(manager->clientInfo().Get().details.at("filename"), "x") << "the details stay";

  // The uid here matches neither product; the final `true` is what sends the error to both
  // records.
  manager->OnErrorReported({"agent", 2, {}, "", true});
  EXPECT_EQ(manager->clientInfo().Code(), 2) << "the client's own start-up reaches both";
  EXPECT_EQ(manager->agentInfo().Code(), 2);

  manager->clientInfo().Clear();
  // The two operations end in opposite ways: executing is done once it runs, registering once it
  // no longer runs. A paused execute and a running register are therefore both still open.
  manager->OnOperationStatus("vantor", Agent::AgentOpExecute, Agent::OperationPaused);
  manager->OnOperationStatus("vantor", Agent::AgentOpRegister, Agent::OperationRunning);
  EXPECT_FALSE(manager->clientInfo().OperationDone());
  manager->OnOperationStatus("vantor", Agent::AgentOpExecute, Agent::OperationRunning);
  EXPECT_TRUE(manager->clientInfo().OperationDone()) << "the game session started";
  // Clear also resets the done mark; otherwise the next check would pass on the mark left by the
  // execute operation.
  manager->clientInfo().Clear();
  manager->OnOperationStatus("vantor", Agent::AgentOpRegister, Agent::OperationNotRunning);
  EXPECT_TRUE(manager->clientInfo().OperationDone()) << "the registration is over";

  manager->OnClientUpdateComplete("vantor", "1.0.0.1");
  EXPECT_TRUE(manager->clientInfo().UpdateComplete());
  EXPECT_FALSE(manager->agentInfo().UpdateComplete());
  manager->OnUpdateComplete("tarnwick_update_agent", false);
  EXPECT_TRUE(manager->agentInfo().UpdateComplete());
}

TEST_F(AgentRecords, TheProgressWaitFollowsSignalsUntilTheUpdateIsComplete) {
  FakeWindow window(launch.get());
  std::atomic<double> progress{0};
  B::EventInfo info;
  // The progress is stored before the signal, so a woken tracker reads the new value. All of this
  // may happen before the wait begins, so the wait must also notice a completion that is already
  // set.
  std::thread agent([&] {
    progress = 0.5;
    info.Signal();
    info.SetUpdateComplete();
  });
  manager->TrackProgress(&window, GuiController::kZoneUpdateAgent, info, progress);
  agent.join();
  EXPECT_TRUE(info.UpdateComplete());

  // An impediment is seen on the signals that come while it stands: the
  // agent client keeps reporting it, and the clock moves between reports.
  B::EventInfo impeded;
  impeded.SetError(803, {});
  std::atomic<bool> over{false};
  // Taken here because this thread runs TrackProgress; inside the lambda it would name the
  // signalling thread.
  const pid_t tracker = TestSupport::ThreadId();
  std::thread stuck([&] {
    // Reports go on until the tracker has given up, each while it waits for
    // one, however late it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!over && std::chrono::steady_clock::now() < deadline) {
      // The clock moves only while the tracker sleeps, so it gets to look at the error between
      // steps. Counted from its first sighting of 803, seven steps make 14 s and the eighth makes
      // 16 s, which is over the limit.
      if (!TestSupport::Eventually([&] { return over || TestSupport::WaitingInTheKernel(tracker); }) || over) continue;
      now += 2 * kSecond;
      impeded.Signal();
    }
  });
  int raised = 0;
  try {
    manager->TrackProgress(&window, GuiController::kZoneUpdateAgent, impeded, progress);
  } catch (B::BootstrapperException* e) {
    const std::unique_ptr<B::BootstrapperException> owned(e);
    raised = owned->code();
  }
  // Set before the join, or the signalling thread would go on until its deadline.
  over = true;
  stuck.join();
  EXPECT_EQ(raised, B::kErrorDownload);

  window.quit();
  // This record is neither signalled nor completed, so only the window's quit can end the wait.
  B::EventInfo never;
  manager->TrackProgress(&window, GuiController::kZoneUpdateAgent, never, progress);  // returns at once
}

TEST(ClientArguments, ValuesLoseTheirTrailingBlanksAndBackslashes) {
  std::vector<std::string> list;
  B::AddArgumentToList(list, "--game=", "ef_beta \t");
  // Blanks and backslashes are stripped from the end in any mixture, here until nothing is left,
  // and the switch is still added with an empty value. Leading blanks stay, as the game path
  // shows.
  B::AddArgumentToList(list, "--tomepath=", " \\ \\");
  B::AddArgumentToList(list, "--gamepath=", "  /Apps/Game\\");
  B::AddArgumentToList(list, "--setlanguage=", "");
  EXPECT_EQ(list, (std::vector<std::string>{"--game=ef_beta", "--tomepath=", "--gamepath=  /Apps/Game",
                                            "--setlanguage="}));
}

}  // namespace
