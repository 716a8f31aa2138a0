// The stage machine and its failure policy over scripted stages, run on the
// test's thread: the stage log lines, the routing of each failure
// (retries, re-extraction, agent and client updates, the self-update
// check, elevation, the final error), the free-space rule at its limit,
// quitting between stages and the invalid stage.
#include "BootstrapperLib/Worker/StageMachine.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"
#include "ScriptedStages.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Support/Files.h"
#include "System/File/FileStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
using InstallerFixture::FakeWindow;
using InstallerFixture::World;
using SetupCli::StageScript;

// A file-system layer that answers the free-space query of every path with
// a set number of bytes, or fails it (-1).
std::atomic<int64_t> s_freeBytes{-1};
// Reads the atomic once, so the sign test and the reported value agree. Zero is a valid answer
// meaning a full disk; only a negative number makes the query fail.
bool FreeSpaceSlot(const Tarnwick::File::FileSystemPtr&, System_File::Stacked::FileParms* parms) {
  const int64_t bytes = s_freeBytes;
  if (bytes < 0) return false;
  parms->offset = bytes;
  return true;
}
constexpr Tarnwick::File::FileSystem::Functions MakeFreeSpaceTable() {
  Tarnwick::File::FileSystem::Functions table{};
  // The table is value-initialized, so every other slot stays null and this layer supplies nothing
  // but the free-space answer.
  table.slots[9] = &FreeSpaceSlot;  // getfreespace
  return table;
}
// Push and Pop are both given this object's address, so it has to be one object that outlives each
// test.
const Tarnwick::File::FileSystem::Functions kFreeSpaceTable = MakeFreeSpaceTable();

// What a run left behind, copied out of the machine and its stages before they are destroyed. The
// parameter stays empty unless the error carries a text.
struct Outcome {
  std::vector<std::string> journal;  // the stages' visits only
  int error = 0;                     // the error that left the machine; 0 none
  std::string parameter;
  std::vector<std::string> road;     // the calls of the road's services
};

// Each Run builds its own launch manager, window, stages and machine, so retry counts do not carry
// over between runs of one test. The folder below root, app and last are shared by them.
class StageMachine : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    app = MakeApp("Emberfall Setup.app");
  }
  void TearDown() override {
    // Done here rather than at the end of the one test that pushes the layer, so that it also
    // comes off when an assertion ends that test early. It precedes the base class's cleanup,
    // which then no longer meets the faked answer.
    System_File::Stacked::Pop(&kFreeSpaceTable);
    World::TearDown();
  }

  // Runs a machine over the script to its end on this thread.
  Outcome Run(const std::vector<std::string>& lines, std::vector<std::string> options = {},
              std::function<void(int32_t, FakeWindow&)> hook = {}, bool repairSucceeds = true) {
    StageScript script;
    script.repairSucceeds = repairSucceeds;
    // A line the script parser refuses is reported with its text; otherwise a misspelt stage would
    // leave the default answer in place and the test would check a different run.
    for (const std::string& line : lines) EXPECT_TRUE(SetupCli::AddScriptLine(line, script)) << line;
    options.push_back("--vantdir=" + (root / "Vantor"));
    auto launch = Launch(app, options);
    FakeWindow window(launch.get());
    SetupCli::ScriptedStages* stages = nullptr;
    // The factory fills in the stages pointer while the machine is being constructed. The pointer
    // is used only as long as the machine is alive.
    B::Bootstrap::Impl machine(&window, launch.get(), SetupCli::ScriptedStages::Factory(script, &stages));
    if (hook) stages->SetVisitHook([&](int32_t stage) { hook(stage, window); });
    Outcome outcome;
    try {
      machine.ExecuteLoop();
    } catch (B::BootstrapperException* e) {
      // Errors are thrown as pointers, so the handler has to take ownership or the exception would
      // leak.
      const B::ErrorPtr owned(e);
      outcome.error = owned->code();
      if (auto* withText = dynamic_cast<B::BootstrapperExceptionStr*>(owned.get())) outcome.parameter = withText->getParam();
    }
    // Read after the handler, so the visits made before an error are recorded just like those of a
    // run that succeeds.
    outcome.journal = stages->Visits();
    outcome.road = stages->RoadCalls();
    // After a full run this is kStageEnd; after a quit it is the stage that would have been next.
    last = machine.stage;
    return outcome;
  }

  // A test may replace this before Run: the bundle's name decides between setup and launcher mode.
  std::string app;
  int32_t last = -1;
};

// The undisturbed start of a run in setup mode. The positions matter to tests that cut the
// journal: EXTRACT_AGENT is at 5, START_AGENT at 6 and UPDATE_AGENT at 8.
const std::vector<std::string> kToAgent = {
    "GET_SESSION_HASH ok", "CHECK_PERMISSIONS ok", "CHECK_RUNNING_INSTANCE ok", "CHECK_ELEVATION ok",
    "UPDATE_BOOTSTRAPPER ok", "EXTRACT_AGENT ok", "START_AGENT ok", "CHECK_AGENT ok", "UPDATE_AGENT ok"};

// Takes head by value and appends to the copy, so kToAgent is not changed. With an empty head it
// turns a pair of iterators into a vector, which is how the tests compare only a part of a
// journal.
std::vector<std::string> Then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(StageMachine, ANormalRunVisitsEveryStageOnceAndLogsEachChange) {
  // Built by hand instead of through Run, because the log file has to be set up on the launch
  // manager before the machine starts.
  auto launch = Launch(app, {"--vantdir=" + (root / "Vantor")});
  launch->utilManager().setupLogFile(root / "log");
  FakeWindow window(launch.get());
  SetupCli::ScriptedStages* stages = nullptr;
  StageScript script;
  ASSERT_TRUE(SetupCli::AddScriptLine("CHECK_CLIENT=missing,missing", script));
  B::Bootstrap::Impl machine(&window, launch.get(), SetupCli::ScriptedStages::Factory(script, &stages));
  machine.ExecuteLoop();
  EXPECT_EQ(machine.stage, B::kStageEnd);
  EXPECT_EQ(stages->Journal(), Then(kToAgent, {"CHECK_CLIENT missing", "CHECK_UNREGISTERED_CLIENT ok",
                                               "CHECK_CLIENT missing", "INSTALL_CLIENT ok", "UPDATE_CLIENT ok",
                                               "LAUNCH_CLIENT ok"}));
  std::vector<std::string> logged;
  for (const std::string& line : TestSupport::Lines(TestSupport::ReadFile(launch->utilManager().logPath()))) {
    const size_t at = line.find("Bootstrapper Stage: ");
    // The prefix "Bootstrapper Stage: " is 20 characters long, so the rest of the line is the bare
    // stage name.
    if (at != std::string::npos) logged.push_back(line.substr(at + 20));
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "GET_SESSION_HASH", "CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION",
                        "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "UNKNOWN", "UPDATE_AGENT",
                        "CHECK_CLIENT", "CHECK_UNREGISTERED_CLIENT", "CHECK_CLIENT", "INSTALL_CLIENT",
                        "UPDATE_CLIENT", "LAUNCH_CLIENT"}))
      << "stage 8 has no name, and the end stage is never logged";
}

TEST_F(StageMachine, FailuresOfTheUnroutedStagesAreShownAtOnce) {
  // START_AGENT fails with 12 here because the outcome depends on the code as well as the stage:
  // its failure 7 is retried in the tests below, while 12 ends the run at once.
  for (const char* line : {"GET_SESSION_HASH=fail:2", "CHECK_PERMISSIONS=fail:14", "CHECK_RUNNING_INSTANCE=fail:3",
                           "CHECK_ELEVATION=fail:17", "TRIGGER_RESTART=fail:18", "START_AGENT=fail:12",
                           "CHECK_AGENT=fail:22"}) {
    std::vector<std::string> script = {line};
    // TRIGGER_RESTART is entered only when the elevation check asks for it, so without this second
    // line its scripted failure would never be met.
    if (std::string(line).rfind("TRIGGER_RESTART", 0) == 0) script.push_back("CHECK_ELEVATION=elevate");
    const Outcome outcome = Run(script);
    // The expected code is the text behind the colon, so "START_AGENT=fail:12" must end with 12,
    // the stage's own error unchanged.
    const std::string expected = std::string(line).substr(std::string(line).find(':') + 1);
    EXPECT_EQ(outcome.error, std::stoi(expected)) << line;
    EXPECT_TRUE(outcome.road.empty()) << line;
  }
}

TEST_F(StageMachine, AnAgentLaunchFailureReExtractsOnceThenChecksForAnUpdateThenFails) {
  // A spawned instance has not asked the patch service yet.
  const Outcome outcome =
      Run({"START_AGENT=fail:7,fail:7,fail:7", "EXTRACT_AGENT=ok,verified"}, {"--spawned"});
  // The first failure leads to the re-extraction, which answers verified; the second leads to the
  // self-update check; the third finds no remedy left and is shown. EXTRACT_AGENT has only two
  // scripted answers, so its third visit falls back to ok.
  EXPECT_EQ(outcome.error, 7);
  EXPECT_EQ(outcome.journal,
            (std::vector<std::string>{"GET_SESSION_HASH ok", "CHECK_PERMISSIONS ok", "CHECK_RUNNING_INSTANCE ok",
                                      "CHECK_ELEVATION ok", "UPDATE_BOOTSTRAPPER ok", "EXTRACT_AGENT ok",
                                      "START_AGENT fail:7", "EXTRACT_AGENT verified", "START_AGENT fail:7",
                                      "UPDATE_BOOTSTRAPPER ok", "EXTRACT_AGENT ok", "START_AGENT fail:7"}));
}

TEST_F(StageMachine, AnAgentThatNeverVerifiesIsReExtractedOnlyOnce) {
  // An unverified extraction does not stop the run by itself: the agent is started again all the
  // same, and only that start's failure decides what follows.
  const Outcome outcome = Run({"START_AGENT=fail:7,fail:7,fail:7,fail:7", "EXTRACT_AGENT=ok,unverified,unverified"},
                              {"--spawned"});
  EXPECT_EQ(outcome.error, 7);
  // Skips the five stages before EXTRACT_AGENT, which run as usual.
  EXPECT_EQ(Then({}, {outcome.journal.begin() + 5, outcome.journal.end()}),
            (std::vector<std::string>{"EXTRACT_AGENT ok", "START_AGENT fail:7", "EXTRACT_AGENT unverified",
                                      "START_AGENT fail:7", "UPDATE_BOOTSTRAPPER ok", "EXTRACT_AGENT unverified",
                                      "START_AGENT fail:7"}))
      << "no second re-extraction: the self-update check, then the error";
}

TEST_F(StageMachine, ASecondAgentUpdateFailureGoesToReExtraction) {
  // The failed agent update is passed over at first and the run goes on to the client. When the
  // installation then fails, the way back starts at EXTRACT_AGENT and repeats the agent stages.
  // CHECK_CLIENT has used up its two misses by then and answers ok, so nothing is installed a
  // second time.
  const Outcome outcome = Run({"UPDATE_AGENT=fail:6", "CHECK_CLIENT=missing,missing", "INSTALL_CLIENT=fail:5"});
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(last, B::kStageEnd);
  EXPECT_EQ(Then({}, {outcome.journal.begin() + 8, outcome.journal.end()}),
            (std::vector<std::string>{"UPDATE_AGENT fail:6", "CHECK_CLIENT missing", "CHECK_UNREGISTERED_CLIENT ok",
                                      "CHECK_CLIENT missing", "INSTALL_CLIENT fail:5", "EXTRACT_AGENT ok",
                                      "START_AGENT ok", "CHECK_AGENT ok", "UPDATE_AGENT ok", "CHECK_CLIENT ok",
                                      "UPDATE_CLIENT ok", "LAUNCH_CLIENT ok"}));
}

TEST_F(StageMachine, AClientFailureInLauncherModeForcesOneAgentUpdate) {
  app = MakeApp("Emberfall.app");  // launcher mode: no agent or client update planned
  const Outcome outcome = Run({"CHECK_CLIENT=missing,missing", "INSTALL_CLIENT=fail:5,fail:5"});
  // The agent's stored information is cleared exactly once, and that is the only service the
  // policy calls on this road.
  EXPECT_EQ(outcome.road, std::vector<std::string>{"clear agent info"});
  // The installation's failure leads to UPDATE_AGENT and back to CHECK_CLIENT. That third check
  // answers ok, so the second scripted failure of INSTALL_CLIENT is not reached.
  EXPECT_EQ(Then({}, {outcome.journal.begin() + 9, outcome.journal.end()}),
            (std::vector<std::string>{"CHECK_CLIENT missing", "CHECK_UNREGISTERED_CLIENT ok", "CHECK_CLIENT missing",
                                      "INSTALL_CLIENT fail:5", "UPDATE_AGENT ok", "CHECK_CLIENT ok",
                                      "LAUNCH_CLIENT ok"}))
      << "launcher mode updates no client before the launch";
}

TEST_F(StageMachine, AnAgentErrorBlockingTheUpdateEndsAsItsInstallerError) {
  struct Case {
    const char* failure;
    int error;
  };
  // The agent update has to fail first, as in the re-extraction test above. There a plain failure
  // 5 of the installation was recovered from; here the agent's own code ends the run, 803 as error
  // 6 and 801 as error 16.
  for (const Case& c : {Case{"agent:803", 6}, Case{"agent:801", 16}}) {
    const Outcome outcome = Run({"UPDATE_AGENT=fail:6", "CHECK_CLIENT=missing,missing",
                                 std::string("INSTALL_CLIENT=") + c.failure});
    EXPECT_EQ(outcome.error, c.error) << c.failure;
  }
}

TEST_F(StageMachine, AFirstClientUpdateFailureLaunchesTheClientAsItIs) {
  // The text after the second colon is the path the error carries as its parameter.
  const Outcome launched = Run({"UPDATE_CLIENT=fail:13:/elsewhere/App.app"});
  EXPECT_EQ(launched.error, 0);
  EXPECT_EQ(Then({}, {launched.journal.end() - 3, launched.journal.end()}),
            (std::vector<std::string>{"CHECK_CLIENT ok", "UPDATE_CLIENT fail:13:/elsewhere/App.app", "LAUNCH_CLIENT ok"}));
  const Outcome otherApp = Run({"UPDATE_CLIENT=fail:23:/elsewhere/App.app"});
  EXPECT_EQ(otherApp.error, 0) << "another application blocking the update: the client is launched";
  // The same code 23 has two outcomes, depending on the path it carries: with another
  // application's path the client is launched, with this program's own path the error is shown.
  const Outcome itself = Run({"UPDATE_CLIENT=fail:23:" + app});
  EXPECT_EQ(itself.error, 23) << "the installer blocks its own update";
  EXPECT_EQ(itself.parameter, app);
}

TEST_F(StageMachine, AFailedLaunchUpdatesTheClientOnceThenAgain) {
  app = MakeApp("Emberfall.app");  // launcher mode: the client is not updated before the launch
  // In launcher mode UPDATE_CLIENT appears in the journal only because the launch failed, which
  // makes the remedy visible. The second launch then succeeds.
  const Outcome outcome = Run({"LAUNCH_CLIENT=fail:12,ok"});
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(Then({}, {outcome.journal.end() - 4, outcome.journal.end()}),
            (std::vector<std::string>{"CHECK_CLIENT ok", "LAUNCH_CLIENT fail:12", "UPDATE_CLIENT ok",
                                      "LAUNCH_CLIENT ok"}));
  // Used-up answers fall back to ok, so the script holds enough failures that no later launch can
  // succeed by default. What is checked is that the retries end and the launch's own code comes
  // out.
  const Outcome twice = Run({"LAUNCH_CLIENT=fail:12,fail:12,fail:12,fail:12"}, {"--spawned"});
  EXPECT_EQ(twice.error, 12);
}

TEST_F(StageMachine, ARunningClientThatFailsShowsTheGenericError) {
  // With the client already running there is no update and no second launch: the run ends at the
  // first failure, and its code 12 is replaced by 1.
  const Outcome outcome = Run({"CHECK_CLIENT=running", "LAUNCH_CLIENT=fail:12"});
  EXPECT_EQ(Then({}, {outcome.journal.end() - 2, outcome.journal.end()}),
            (std::vector<std::string>{"CHECK_CLIENT running", "LAUNCH_CLIENT fail:12"}));
  EXPECT_EQ(outcome.error, 1);
}

TEST_F(StageMachine, FourFailedSearchesAreAbsorbedTheFifthIsShown) {
  // The last failure has a different code from the four before it, so the result 5 shows that the
  // fifth error was reported and not a remembered earlier one.
  const Outcome outcome = Run({"CHECK_CLIENT=missing,missing,missing,missing,missing",
                               "CHECK_UNREGISTERED_CLIENT=fail:4,fail:4,fail:4,fail:4,fail:5"});
  EXPECT_EQ(outcome.error, 5);
  int searches = 0;
  // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0 to the count.
  for (const std::string& line : outcome.journal) searches += line.rfind("CHECK_UNREGISTERED_CLIENT", 0) == 0;
  EXPECT_EQ(searches, 5);
}

TEST_F(StageMachine, OneRepairOfPermissionsBeforeTheCheckStage) {
  // The stage that repairs permissions is skipped here, so the policy's own
  // repair is still to be had.
  const Outcome repaired = Run({"GET_SESSION_HASH=next:6", "EXTRACT_AGENT=fail:8,ok"});
  // The answer next:6 jumps from the first stage straight to EXTRACT_AGENT, so the journal has the
  // hash stage at 0, the failed extraction at 1 and the policy's reaction at 2.
  EXPECT_EQ(repaired.error, 0);
  EXPECT_EQ(repaired.road, std::vector<std::string>{"repair permissions of " + (root / "Vantor") + ": repaired"});
  EXPECT_EQ(repaired.journal[1], "EXTRACT_AGENT fail:8");
  EXPECT_EQ(repaired.journal[2], "EXTRACT_AGENT ok") << "the stage runs again";

  // A repair that fails, for an administrator, leads to the self-update check.
  const Outcome failed = Run({"GET_SESSION_HASH=next:6", "EXTRACT_AGENT=fail:8,ok"}, {}, {}, false);
  EXPECT_EQ(failed.journal[2], "UPDATE_BOOTSTRAPPER ok");
  // After the permission stage ran, no repair is tried again.
  const Outcome late = Run({"EXTRACT_AGENT=fail:8,fail:8"});
  EXPECT_TRUE(late.road.empty());
  EXPECT_EQ(late.error, 8);
}

TEST_F(StageMachine, TheFreeSpaceRuleTurnsAnyFailureIntoDiskFullAtItsLimit) {
  Tarnwick::File::Exists("/");  // the live stack is built before a layer goes on it
  System_File::Stacked::Push(&kFreeSpaceTable);
  struct Case {
    int64_t free;
    int error;
  };
  // The limit itself counts as enough: 99,999,999 bytes turn failure 7 into 16, while 100,000,000
  // leave it at 7. A query that fails is not taken for a full disk, unlike an answer of 0 bytes.
  const Case cases[] = {{99'999'999, 16}, {0, 16}, {100'000'000, 7}, {-1, 7}};
  for (const Case& c : cases) {
    // The layer stays on the stack for all cases; only the number it answers with changes, and it
    // has to be set before the run starts.
    s_freeBytes = c.free;
    const Outcome outcome = Run({"START_AGENT=fail:7,fail:7,fail:7", "EXTRACT_AGENT=ok,verified"});
    EXPECT_EQ(outcome.error, c.error) << c.free << " bytes free (-1: the query fails)";
    if (c.error == 7) {
      // Six stages pass before START_AGENT fails at 6, so position 7 shows the first reaction to
      // that failure.
      EXPECT_EQ(outcome.journal[7], "EXTRACT_AGENT verified") << "the normal routing applied";
    }
  }
}

TEST_F(StageMachine, AQuitTakesEffectBetweenStages) {
  const Outcome outcome = Run({}, {}, [](int32_t stage, FakeWindow& window) {
    // The quit is requested while the agent check is being visited, not before the run, so this
    // shows that a stage under way is not cut short.
    if (stage == B::kStageCheckAgent) window.quit();
  });
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.journal.back(), "CHECK_AGENT ok") << "the stage finished; the next one did not start";
  // The machine had already moved on to the next stage when it noticed the quit, although that
  // stage was never visited.
  EXPECT_EQ(last, B::kStageUpdateAgent);
}

TEST_F(StageMachine, TheNeverEnteredStageIsAnInvalidTransition) {
  // No regular road leads to stage 11, so the script has to force the jump. Error 1 is also used
  // for other failures; the parameter identifies this one.
  const Outcome outcome = Run({"CHECK_CLIENT=next:11"});
  EXPECT_EQ(outcome.error, 1);
  EXPECT_EQ(outcome.parameter, "Invalid transition state: 11");
}

TEST_F(StageMachine, TheElevationRestartEndsTheRun) {
  // A requested restart is a normal end: no error is raised, the stages after the elevation check
  // are not visited, and the machine stands at kStageEnd.
  const Outcome outcome = Run({"CHECK_ELEVATION=elevate"});
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.journal.back(), "TRIGGER_RESTART ok");
  EXPECT_EQ(last, B::kStageEnd);
}

TEST(StageMachinePolicy, AgentCodesMapToInstallerErrors) {
  struct Case {
    int32_t agentCode;
    int error;
  };
  // The pairs mark the edges of the mapping: 2200 and 2299 both give 6, and 2700 still gives 9
  // while 2701 falls back to the general error 1. In the 21xx codes listed, a final 1 gives 15 and
  // a final 2 gives 14, but 2100 gives 9.
  const Case cases[] = {{2111, 15}, {2121, 15}, {2112, 14}, {2122, 14}, {2200, 6}, {2299, 6}, {2100, 9},
                        {2700, 9},  {1, 9},     {3, 9},     {2701, 1},  {0, 1},    {800, 1}};
  for (const Case& c : cases) {
    B::ErrorPtr error = std::make_unique<B::BootstrapperExceptionInt_T<1>>(c.agentCode);
    // The function replaces the error through the reference it is given, so the code is read from
    // the same pointer afterwards. It returns true for every agent code here, even where the
    // result is still 1.
    EXPECT_TRUE(B::Bootstrap::Impl::CheckUpdateFailure(error)) << c.agentCode;
    EXPECT_EQ(error->code(), c.error) << c.agentCode;
  }
  // An error without an agent code is refused by both checks and keeps its own code.
  B::ErrorPtr plain = std::make_unique<B::BootstrapperException_T<8>>();
  EXPECT_FALSE(B::Bootstrap::Impl::CheckUpdateFailure(plain));
  EXPECT_EQ(plain->code(), 8);
  EXPECT_FALSE(B::Bootstrap::Impl::CheckUpdateImpeded(plain));
  B::ErrorPtr other = std::make_unique<B::BootstrapperExceptionInt_T<1>>(2112);
  EXPECT_TRUE(B::Bootstrap::Impl::CheckUpdateImpeded(other));
}

// Stages 8 and 11 lie inside the range but have no name. The values -1 and 16 lie just outside the
// named range and must give the same text instead of reading past a table.
TEST(StageMachinePolicy, StageNames) {
  EXPECT_STREQ(B::StageLogName(0), "GET_SESSION_HASH");
  EXPECT_STREQ(B::StageLogName(8), "UNKNOWN");
  EXPECT_STREQ(B::StageLogName(11), "UNKNOWN");
  EXPECT_STREQ(B::StageLogName(15), "INSTALL_CLIENT");
  EXPECT_STREQ(B::StageLogName(16), "UNKNOWN");
  EXPECT_STREQ(B::StageLogName(-1), "UNKNOWN");
}

}  // namespace
