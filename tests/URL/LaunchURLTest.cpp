// Opening URLs with the desktop's handler: through the installed opener, and
// the program opener that stands in for the desktop.
#include "Tarnwick/URL.h"

#include "Support/Files.h"
#include "workspace/Workspace.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using Platform::Workspace::ProgramURLOpener;
using Platform::Workspace::RecordingURLOpener;

namespace {

// A scratch folder for handler scripts that record how they were called.
class HandlerFolder : public TestSupport::TempDir {
 public:
  // Writes an executable script with the given body and returns its path.
  std::string Script(const std::string& name, const std::string& body) const {
    return TestSupport::WriteScript(*this / name, body);
  }
};

struct InstalledOpener {
  explicit InstalledOpener(Platform::Workspace::URLOpener* opener) { Platform::Workspace::SetURLOpener(opener); }
  ~InstalledOpener() { Platform::Workspace::SetURLOpener(nullptr); }
};

}  // namespace

TEST(LaunchURL, HandsTheTextUnchangedToTheOpener) {
  RecordingURLOpener accepting(true);
  {
    InstalledOpener installed(&accepting);
    EXPECT_TRUE(Tarnwick::URL::LaunchURL("https://help.example/error 42?a=1&b=%20"));
    EXPECT_FALSE(Tarnwick::URL::LaunchURL(nullptr));
  }
  EXPECT_EQ(accepting.Opened(), std::vector<std::string>{"https://help.example/error 42?a=1&b=%20"});

  RecordingURLOpener refusing(false);
  InstalledOpener installed(&refusing);
  EXPECT_FALSE(Tarnwick::URL::LaunchURL("https://help.example/"));
  EXPECT_EQ(refusing.Opened().size(), 1u);
}

TEST(ProgramURLOpener, PassesTheURLAsOneArgumentWithoutAShell) {
  HandlerFolder folder;
  const std::string handler =
      folder.Script("handler", "printf '%s\\n' \"$#\" \"$1\" > '" + (folder / "called") + "'");
  const std::string url = "http://h/?a=1&b=$(touch " + (folder / "pwned") + ");'x' \"y\" `id` | true";
  ProgramURLOpener opener(handler);
  EXPECT_TRUE(opener.Open(url.c_str()));
  EXPECT_EQ(TestSupport::ReadFile(folder / "called"), "1\n" + url + "\n");
  EXPECT_NE(access((folder / "pwned").c_str(), F_OK), 0);
}

TEST(ProgramURLOpener, AnswersWithTheHandlersExitStatus) {
  HandlerFolder folder;
  EXPECT_TRUE(ProgramURLOpener(folder.Script("accepts", "exit 0")).Open("http://a/"));
  EXPECT_FALSE(ProgramURLOpener(folder.Script("refuses", "exit 3")).Open("http://a/"));
  EXPECT_FALSE(ProgramURLOpener(folder / "missing").Open("http://a/"));
  EXPECT_FALSE(ProgramURLOpener(folder.Script("unused", "exit 0")).Open(nullptr));
  // Still running after the wait: taken as opening the URL.
  EXPECT_TRUE(ProgramURLOpener(folder.Script("slow", "sleep 1; exit 1"), 100).Open("http://a/"));
}
