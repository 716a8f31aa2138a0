/*
 * Checks how administrator rights are asked for and how a tool is then run with them. Most tests
 * go through Execute, which creates an authorization, copies the rights and starts /bin/echo,
 * handing back the child and the descriptor of its output. The pkexec answers come from small
 * scripts written to a temporary folder, while the last test uses a service that replays pushed
 * results and records the requests. ReadAll drains the output to its end and closes the
 * descriptor, so it can be called once per launch.
 */
#include "elevation/Elevation.h"

#include "System/ProcessFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace Elevation = Platform::Elevation;
using TestSupport::TempDir;

namespace {

// A stand-in pkexec: a shell script whose body decides the answer.
std::string FakePkexec(const TempDir& folder, const std::string& body) {
  return TestSupport::WriteScript(folder / "pkexec", body);
}

// Takes over the descriptor and closes it. A read error ends the loop just as end of file does, so
// it would show up as missing text.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

Elevation::OSStatus Execute(Elevation::Service& service, const std::vector<std::string>& arguments,
                            Elevation::OSStatus* rights, Platform::Launch::Spawned& spawned) {
  Elevation::OSStatus status;
  auto authorization = service.Create(status);
  EXPECT_TRUE(authorization);
  *rights = authorization->CopyRights(Elevation::kRightAdministrator, 0x13);
  return authorization->ExecuteWithPrivileges("/bin/echo", arguments, spawned);
}

TEST(Elevation, PkexecConsentRunsTheToolWithItsArgumentsAsTheyAre) {
  TempDir folder;
  // The script replaces itself with the command it was given, so the exit status seen later is the
  // tool's own.
  Elevation::PkexecService service(FakePkexec(folder, "exec \"$@\""), false);
  Platform::Launch::Spawned spawned;
  Elevation::OSStatus rights;
  // A shell parsing the arguments would put the output of id in place of the last one.
  ASSERT_EQ(Execute(service, {"one", "two words", "$(id)"}, &rights, spawned), Elevation::errAuthorizationSuccess);
  EXPECT_EQ(rights, Elevation::errAuthorizationSuccess);
  // The marker line is consumed; only the tool's output remains.
  EXPECT_EQ(ReadAll(spawned.output), "one two words $(id)\n");
  ASSERT_TRUE(spawned.child->WaitForExit(10'000));
  EXPECT_EQ(spawned.child->TerminationStatus(), 0);
}

// A zero exit alone is no success: the script that prints another line and exits 0 still counts as
// a failed execution.
TEST(Elevation, PkexecAnswersMapToAuthorizationStatuses) {
  TempDir folder;
  const struct {
    const char* body;
    Elevation::OSStatus status;
  } cases[] = {
      {"exit 126", Elevation::errAuthorizationCanceled},  // the dialog was dismissed
      {"exit 127", Elevation::errAuthorizationDenied},    // authentication failed
      {"exit 1", Elevation::errAuthorizationToolExecuteFailure},
      {"echo something-else; exit 0", Elevation::errAuthorizationToolExecuteFailure},
  };
  for (const auto& c : cases) {
    Elevation::PkexecService service(FakePkexec(folder, c.body), false);
    Platform::Launch::Spawned spawned;
    Elevation::OSStatus rights;
    EXPECT_EQ(Execute(service, {"x"}, &rights, spawned), c.status) << c.body;
    EXPECT_FALSE(spawned.child) << c.body;
  }
  Elevation::PkexecService missing(folder / "no-pkexec", false);
  Elevation::OSStatus status;
  EXPECT_EQ(missing.Create(status)->CopyRights(Elevation::kRightAdministrator, 0x13), Elevation::errAuthorizationInternal);
}

TEST(Elevation, RootRunsTheToolItself) {
  // The path leads nowhere, so success shows that pkexec was not needed.
  Elevation::PkexecService service("/nonexistent/pkexec", true);
  Platform::Launch::Spawned spawned;
  Elevation::OSStatus rights;
  ASSERT_EQ(Execute(service, {"as", "root"}, &rights, spawned), Elevation::errAuthorizationSuccess);
  EXPECT_EQ(rights, Elevation::errAuthorizationSuccess);
  EXPECT_EQ(ReadAll(spawned.output), "as root\n");
}

TEST(Elevation, ScriptedServiceFollowsItsScriptAndRecords) {
  Elevation::ScriptedService service;
  service.Push({Elevation::errAuthorizationInternal, 0, 0});
  service.Push({0, Elevation::errAuthorizationCanceled, 0});
  Elevation::OSStatus status;
  EXPECT_FALSE(service.Create(status));
  EXPECT_EQ(status, Elevation::errAuthorizationInternal);
  {
    auto authorization = service.Create(status);
    ASSERT_TRUE(authorization);
    EXPECT_EQ(authorization->CopyRights("system.privilege.admin", 0x13), Elevation::errAuthorizationCanceled);
  }
  {
    auto authorization = service.Create(status);  // the script has run out: success
    Platform::Launch::Spawned spawned;
    ASSERT_EQ(authorization->ExecuteWithPrivileges("/bin/echo", {"hi"}, spawned), Elevation::errAuthorizationSuccess);
    EXPECT_EQ(ReadAll(spawned.output), "hi\n");
  }
  // Read after both blocks have ended, because the authorizations must be gone before freed is
  // checked. The refused Create counts as a request too, which makes three.
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].right, "system.privilege.admin");
  EXPECT_EQ(requests[1].flags, 0x13u);
  EXPECT_EQ(requests[2].tool, "/bin/echo");
  for (const auto& request : requests) EXPECT_TRUE(request.freed);
}

}  // namespace
