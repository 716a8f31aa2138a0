// Finding the agent on disk, its port file and the reading of its status
// answer.
#include "Session/AgentLocation.h"
#include "Session/StatusAnswer.h"

#include "Agent/StatusCheck.h"

#include "Support/Files.h"

#include "folders/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using Agent::detail::LocateAgent;
using Agent::detail::ReadAgentPort;

// Creates missing parents as well and accepts a folder that already exists, so tests can name a
// deep path at once.
void MakeFolder(const std::string& path) { std::filesystem::create_directories(path); }

// A ".DEBUG" file of the user's own, closed to others.
void WriteOverride(const std::string& path, const std::string& text) {
  // The mode is set after writing, so the result does not depend on the umask. A test that wants
  // the file refused opens it up afterwards.
  TestSupport::WriteFile(path, text);
  chmod(path.c_str(), 0644);
}

// Keeps the shared data folder inside the test's folder.
class SharedData {
 public:
  // The override is process-wide, so an object of this class has to live as long as the lookups
  // that depend on it.
  explicit SharedData(const std::string& path) {
    MakeFolder(path);
    Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, path.c_str());
  }
  // The null path takes the override back; otherwise later tests in the same process would look
  // into this test's folder.
  ~SharedData() { Platform::Folders::SetOverride(Platform::Folders::Kind::SharedData, nullptr); }
};

}  // namespace

// The scanner works on the raw text and takes a largest length, which the value may reach but not
// pass: the authorization of 32 characters is read with 32 and refused with 31. A value without a
// closing quote, or a name without a value, counts as absent.
TEST(StatusAnswer, TheScannerReadsTheMembersAsTheAgentWritesThem) {
  const std::string answer =
      R"({"state": 1004, "version": "7.1.0.4242", "pid": 4321, "user_id": "501", )"
      R"("authorization": "0123456789abcdef0123456789abcdef", "session": "a\"b"})";
  std::string value;
  ASSERT_TRUE(Agent::detail::ScanStatusText(answer, "version", 31, value));
  EXPECT_EQ(value, "7.1.0.4242");
  ASSERT_TRUE(Agent::detail::ScanStatusText(answer, "authorization", 32, value));
  EXPECT_EQ(value, "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(Agent::detail::ScanStatusText(answer, "authorization", 31, value)) << "too long counts as absent";
  ASSERT_TRUE(Agent::detail::ScanStatusText(answer, "session", 31, value));
  // The result is four characters long, as the backslash stays in it. Whoever uses such a value
  // must not expect decoded JSON.
  EXPECT_EQ(value, "a\\\"b") << "an escaped quote does not end the value, nor is it decoded";
  EXPECT_FALSE(Agent::detail::ScanStatusText(answer, "missing", 0, value));
  EXPECT_FALSE(Agent::detail::ScanStatusText(R"({"version": "unclosed)", "version", 0, value));
  EXPECT_FALSE(Agent::detail::ScanStatusText(R"({"version")", "version", 0, value));

  // The pid is accepted as a number or as a quoted number, with a sign. One too large for 32 bits
  // is held at 2147483647 and still counts as read.
  struct PidCase {
    const char* answer;
    bool read;
    int32_t pid;
  } const pids[] = {
      {R"({"pid": 4321})", true, 4321},       {R"({"pid": "4321"})", true, 4321},
      {R"({"pid":-7, "x": 1})", true, -7},    {R"({"pid": "x"})", false, 0},
      {R"({"pid": 99999999999999})", true, 2147483647}, {R"({"id": 5})", false, 0},
  };
  for (const PidCase& c : pids) {
    int32_t pid = 0;
    EXPECT_EQ(Agent::detail::ScanStatusPid(c.answer, pid), c.read) << c.answer;
    // After a failed read only the result is compared; what the variable then holds is left open.
    if (c.read) {
      EXPECT_EQ(pid, c.pid) << c.answer;
    }
  }
}

// For a base path Setup.app the override is Setup.DEBUG next to it. The two keys expect different
// layouts: agentdir names the folder that holds Agent.app, vantdir the one above, so
// Agent/Agent.app is appended to it.
TEST(AgentLocation, TheDebugOverrideBesideTheBasePath) {
  TestSupport::TempDir root;
  const std::string x = root / "x";
  const std::string y = root / "y";
  MakeFolder(x + "/Agent.app");
  MakeFolder(y + "/Agent/Agent.app");
  const std::string base = root / "Setup.app";

  WriteOverride(root / "Setup.DEBUG", "agentdir=" + x + "\nvantdir=" + y + "\n");
  EXPECT_EQ(LocateAgent(base), x + "/Agent.app") << "agentdir wins; its value ends at the line end";

  // Covers a comment line ending in CR LF and a last line without any line end, where the value
  // runs to the end of the text.
  WriteOverride(root / "Setup.DEBUG", "# debug\r\nvantdir=" + y);
  EXPECT_EQ(LocateAgent(base), y + "/Agent/Agent.app");

  WriteOverride(root / "Setup.DEBUG", "agentdir=" + root / "nowhere");
  EXPECT_EQ(LocateAgent(base), "") << "a folder that is not there does not win";

  WriteOverride(root / "Setup.DEBUG", "agentdir=" + x);
  chmod((root / "Setup.DEBUG").c_str(), 0666);
  EXPECT_EQ(LocateAgent(base), "") << "a file others may write steers nothing";
  chmod((root / "Setup.DEBUG").c_str(), 0644);
  // The last point of this path is the one in "Setup.app", so the inner path of the bundle leads
  // to the same Setup.DEBUG as the bundle itself.
  EXPECT_EQ(LocateAgent(root / "Setup.app/Contents/MacOS/Setup"), x + "/Agent.app")
      << "everything behind the last point of the whole path is replaced";
  EXPECT_EQ(LocateAgent(root / "Setup.app"), x + "/Agent.app");
}

// Without an override the search goes by the base path first and then by the shared data folder.
// The shared folder is redirected and left empty at first, so the early matches can only come from
// the base path.
TEST(AgentLocation, BesideTheBasePathAndInTheSharedDataFolder) {
  TestSupport::TempDir root;
  SharedData shared(root / "shared");
  const std::string tree = root / "Apps/Vantor/Agent/Agent.app";
  MakeFolder(tree);

  EXPECT_EQ(LocateAgent(root / "Apps/Vantor/Setup.app"), tree) << "cut at /Apps/Vantor/";
  // The expected path is spelled Apps/Vantor although the base path says APPS/vantor: the match
  // ignores case, and the part from there on is written anew.
  EXPECT_EQ(LocateAgent(root / "APPS/vantor/Setup"), tree) << "matched without regard to case";
  TestSupport::WriteFile(root / "setup", "");
  EXPECT_EQ(LocateAgent(root / "setup"), tree) << "a file's folder";
  EXPECT_EQ(LocateAgent(root.path()), tree) << "a base path without a point skips the override";

  TestSupport::TempDir elsewhere;
  // Neither place has an agent yet, so the result is empty. After the next line the same call
  // finds the one in the shared folder.
  EXPECT_EQ(LocateAgent(elsewhere / "Setup.app"), "");
  MakeFolder(root / "shared/Vantor/Agent/Agent.app");
  EXPECT_EQ(LocateAgent(elsewhere / "Setup.app"), root / "shared/Vantor/Agent/Agent.app");

  TestSupport::TempDir plain;
  MakeFolder(plain / "Apps/Vantor/Agent");
  TestSupport::WriteFile(plain / "Apps/Vantor/Agent/Agent.app", "not a bundle");
  // The agent made in the shared folder above has to go first, or it would be found and hide that
  // the plain file was passed over.
  std::filesystem::remove_all(root / "shared/Vantor");
  EXPECT_EQ(LocateAgent(plain / "Setup.app"), "") << "a plain file of that name does not count";
}

// Agent.dat holds the port as text. A missing or empty file means the default 1119, but text
// without a leading number, or a number out of range, gives 0. Blanks and a plus sign before the
// digits are accepted, and what follows them is ignored: "+80x" is 80.
TEST(AgentLocation, ThePortFileBesideTheAgent) {
  TestSupport::TempDir root;
  const std::string agent = root / "Agent.app";
  struct Case {
    const char* text;  // null: no file
    int port;
  } const cases[] = {
      {nullptr, 1119}, {"", 1119}, {"4242", 4242}, {"  4242\n", 4242}, {"+80x", 80}, {"abc", 0}, {"99999999999", 0},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that a null text really means no file. Removing a file
    // that is not there is no error.
    std::filesystem::remove(root / "Agent.dat");
    if (c.text) TestSupport::WriteFile(root / "Agent.dat", c.text);
    EXPECT_EQ(ReadAgentPort(agent), c.port) << (c.text ? c.text : "(none)");
  }
  EXPECT_EQ(ReadAgentPort(""), 1119) << "no agent located";
}

// Both the bundle and the folder holding it are checked, since write access to the holding folder
// is enough to swap the bundle. Write permission for the group is refused just as for others, and
// so is a missing path.
TEST(AgentLocation, OnlyAFolderNobodyElseMayWriteIsTrusted) {
  TestSupport::TempDir root;
  const std::string agent = root / "Agent/Agent.app";
  MakeFolder(agent);
  chmod((root / "Agent").c_str(), 0755);
  chmod(agent.c_str(), 0755);
  EXPECT_TRUE(Agent::detail::IsTrustedFolder(agent));
  chmod((root / "Agent").c_str(), 0777);
  EXPECT_FALSE(Agent::detail::IsTrustedFolder(agent)) << "the folder holding it is open to others";
  // The holding folder is closed again first, so that the next refusal can only come from the
  // bundle's own mode.
  chmod((root / "Agent").c_str(), 0755);
  chmod(agent.c_str(), 0775);
  EXPECT_FALSE(Agent::detail::IsTrustedFolder(agent)) << "the group may write the bundle";
  EXPECT_FALSE(Agent::detail::IsTrustedFolder(root / "missing"));
}

// Names match without regard to case, as "PTR" and "Default" show. An empty name is no error and
// gives the same type as "retail".
TEST(StatusCheck, AgentTypesByName) {
  EXPECT_EQ(Agent::AgentTypeFromName("beta"), Agent::AgentTypeBeta);
  EXPECT_EQ(Agent::AgentTypeFromName("PTR"), Agent::AgentTypePublicTest);
  EXPECT_EQ(Agent::AgentTypeFromName("Default"), Agent::AgentTypeDefault);
  EXPECT_EQ(Agent::AgentTypeFromName("retail"), Agent::AgentTypeSwitcherRetail);
  EXPECT_EQ(Agent::AgentTypeFromName(""), Agent::AgentTypeSwitcherRetail);
}
