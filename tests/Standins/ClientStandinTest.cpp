// The stand-in desktop client as a process: what it journals of its start
// and the three ways it is told to quit.
#include "AgentProcess.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Standin::Agent::WaitForJournalEntry;
using Standin::Journal::Entry;

// A copy of the client in a folder of its own, started with arguments.
class RunningClient {
 public:
  // With `staleQuitFile`, a quit file lies beside the bundle before it starts.
  explicit RunningClient(const std::vector<std::string>& arguments, bool staleQuitFile = false) {
    if (!Standin::Agent::CopyClientBundle(Bundle())) return;
    if (staleQuitFile) TestSupport::WriteFile(folder_ / "Vantor.quit", "");
    const std::string program = Bundle() + "/Contents/MacOS/Vantor";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~RunningClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Folder() const { return folder_.path(); }
  std::string Bundle() const { return folder_ / "Vantor.app"; }
  std::string JournalPath() const { return folder_ / "Vantor.journal"; }
  pid_t Pid() const { return pid_; }

  bool WaitFor(const std::string& event) const {
    return WaitForJournalEntry(JournalPath(), [&](const Entry& entry) { return entry.event == event && entry.pid == pid_; });
  }
  // Its exit status once it ended within the time, else -1.
  int WaitForExit() {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd entry{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && poll(&entry, 1, 20'000) == 1;
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    if (!ended || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string QuitReason() const {
    for (const Entry& entry : Standin::Journal::ReadEntries(JournalPath())) {
      if (entry.event == "quit") return entry.other.at("reason");
    }
    return std::string();
  }

 private:
  TestSupport::TempDir folder_;
  pid_t pid_ = -1;
};

TEST(ClientStandin, JournalsItsCommandLineAsItCame) {
  const std::vector<std::string> arguments{"--install", "--game=ef", "with blank", "", "--tomepath=/a b/c"};
  RunningClient client(arguments);
  ASSERT_GT(client.Pid(), 0);
  ASSERT_TRUE(client.WaitFor("start"));
  const auto journal = Standin::Journal::ReadEntries(client.JournalPath());
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].arguments, arguments);
  EXPECT_EQ(journal[0].bundle, client.Bundle());
}

TEST(ClientStandin, StaysUntilToldToQuitInAnyOfItsWays) {
  const char* ways[] = {"signal", "quit_file", "bundle_removed"};
  for (const std::string way : ways) {
    RunningClient client({"--game=ef"});
    ASSERT_TRUE(client.WaitFor("start")) << way;
    if (way == "signal") {
      kill(client.Pid(), SIGTERM);
    } else if (way == "quit_file") {
      TestSupport::WriteFile(client.Folder() + "/Vantor.quit", "");
    } else {
      std::error_code error;
      std::filesystem::remove_all(client.Bundle(), error);
    }
    EXPECT_EQ(client.WaitForExit(), 0) << way;
    EXPECT_EQ(client.QuitReason(), way);
  }
}

TEST(ClientStandin, AQuitFileLeftFromBeforeIsNoReasonToQuit) {
  RunningClient client({}, true);
  ASSERT_TRUE(client.WaitFor("start"));
  // The quit file from before it started is gone, and it runs on.
  EXPECT_FALSE(TestSupport::PathExists(client.Folder() + "/Vantor.quit"));
  EXPECT_EQ(client.QuitReason(), "");
  TestSupport::WriteFile(client.Folder() + "/Vantor.quit", "");
  EXPECT_EQ(client.WaitForExit(), 0);
  EXPECT_EQ(client.QuitReason(), "quit_file");
}

}  // namespace
