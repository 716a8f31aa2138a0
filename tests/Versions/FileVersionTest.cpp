// Bundle versions from the information dictionary, the plain-function forms,
// and the running application's version read once.
#include "Version/FileVersion.h"

#include "Versions/VersionFixtures.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

// Bundles are built in temporary folders and their versions read back through the Quad form and
// the plain buffer and array forms. A call that fails is checked for its output as well as its
// result, since some forms leave the output alone and others write zeros. The running
// application's version is kept inside the process that read it, so the last test starts a
// separate helper program and questions it over two pipes while the bundle around it changes.
extern char** environ;

namespace {

using Version::Quad;
using VersionFixtures::MakeApp;

std::string Text(const Quad& quad) { return std::string(quad.String().c_str()); }

// TarnwickFileVersion is tried first and CFBundleVersion only when it does not yield four numbers.
// In the partial case "5.6.7" sets three numbers and fails, then "1" replaces just the first,
// giving 1.6.7.0.
TEST(FileVersion, ReadsTheTwoKeysOfTheInformationDictionary) {
  TestSupport::TempDir folder;
  struct Case {
    const char* name;
    VersionFixtures::Dictionary info;
    const char* expected;  // null: no version
  } cases[] = {
      {"file version wins", {{"TarnwickFileVersion", "7.0.1.5000"}, {"CFBundleVersion", "9.9"}}, "7.0.1.5000"},
      {"bundle version 7.0", {{"CFBundleVersion", "7.0"}}, "7.0.0.0"},
      {"bundle version 3", {{"CFBundleVersion", "3"}}, "3.0.0.0"},
      {"bundle version with more parts", {{"CFBundleVersion", "1.2.3.4.5"}}, "1.2.3.4"},
      // The part says so on purpose: a partial file version leaves its numbers.
      {"partial file version", {{"TarnwickFileVersion", "5.6.7"}, {"CFBundleVersion", "1"}}, "1.6.7.0"},
      {"unreadable file version", {{"TarnwickFileVersion", "x"}, {"CFBundleVersion", "2.1"}}, "2.1.0.0"},
      {"negative parts are read as they are", {{"TarnwickFileVersion", "1.-2.3.4"}}, "1.-2.3.4"},
      {"partial file version alone", {{"TarnwickFileVersion", "5.6.7"}}, nullptr},
      {"unreadable bundle version", {{"CFBundleVersion", "abc"}}, nullptr},
      {"neither key", {{"CFBundleName", "Emberfall"}}, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = MakeApp(folder.path(), "App" + std::to_string(index++) + ".app", c.info);
    Quad read(8, 8, 8, 8);
    EXPECT_EQ(Version::FileVersion(bundle.c_str(), read), c.expected != nullptr);
    EXPECT_EQ(Text(read), c.expected ? c.expected : "8.8.8.8");  // untouched on failure
  }
}

TEST(FileVersion, NoDictionaryNoVersion) {
  TestSupport::TempDir folder;
  std::filesystem::create_directories(folder / "Empty.app/Contents");
  TestSupport::WriteFile(folder / "Broken.app/Contents/Info.plist", "<plist><dict><key>");
  std::filesystem::create_directories(folder / "NotADictionary.app/Contents");
  // The text would parse as a version, so this file must fail because its root is a string and not
  // a dictionary.
  TestSupport::WriteFile(folder / "NotADictionary.app/Contents/Info.plist",
                         "<plist version=\"1.0\"><string>1.2.3.4</string></plist>");
  Quad read;
  for (const std::string& path : {folder / "Missing.app", folder / "Empty.app", folder / "Broken.app",
                                  folder / "NotADictionary.app", std::string()}) {
    EXPECT_FALSE(Version::FileVersion(path.c_str(), read)) << path;
  }
  EXPECT_FALSE(Version::FileVersion(static_cast<const char*>(nullptr), read));
  EXPECT_EQ(read, Quad::k_invalid);
}

TEST(FileVersion, PlainFunctionsCheckTheirBuffers) {
  TestSupport::TempDir folder;
  const std::string app = MakeApp(folder.path(), "App.app", {{"TarnwickFileVersion", "12.34.56.7890"}});
  const std::string missing = folder / "Missing.app";
  char buffer[64];

  // The limit is fixed and does not follow the text: "12.34.56.7890" needs 14 bytes with its
  // terminator, yet 22 are refused and 23 accepted.
  EXPECT_FALSE(FileVersionString(app.c_str(), buffer, 22));
  ASSERT_TRUE(FileVersionString(app.c_str(), buffer, 23));
  EXPECT_STREQ(buffer, "12.34.56.7890");
  EXPECT_FALSE(FileVersionString(app.c_str(), nullptr, 64));

  std::strcpy(buffer, "untouched");
  // Five bytes would hold "7890" and its terminator, but six are the minimum here.
  EXPECT_FALSE(FileBuildNumberString(app.c_str(), buffer, 5));
  EXPECT_FALSE(FileBuildNumberString(missing.c_str(), buffer, 64));
  EXPECT_FALSE(FileBuildNumberString("", buffer, 64));
  EXPECT_STREQ(buffer, "untouched");
  ASSERT_TRUE(FileBuildNumberString(app.c_str(), buffer, 6));
  EXPECT_STREQ(buffer, "7890");

  // The product form asks for one byte more than the file form, 24 against 23.
  EXPECT_FALSE(ProductVersionString(app.c_str(), buffer, 23));
  ASSERT_TRUE(ProductVersionString(app.c_str(), buffer, 24));
  EXPECT_STREQ(buffer, "12.34.56.7890");
  // Written whether or not a version was read.
  EXPECT_FALSE(ProductVersionString(missing.c_str(), buffer, 24));
  // The buffer held 12.34.56.7890 before the failed call, so the zeros come from that call.
  EXPECT_STREQ(buffer, "0.0.0.0");

  int32_t parts[4] = {};
  EXPECT_TRUE(FileVersion(app.c_str(), parts));
  EXPECT_EQ(Quad(parts), Quad(12, 34, 56, 7890));
  // Null is accepted for the numbers, which makes the call a plain test for a version.
  EXPECT_TRUE(FileVersion(app.c_str(), nullptr));
  EXPECT_FALSE(ProductVersion("", parts));
  EXPECT_TRUE(ProductVersion(app.c_str(), parts));
  EXPECT_FALSE(GetVersionDataMacOS(missing.c_str(), parts));
  EXPECT_EQ(Quad(parts), Quad(0, 0, 0, 0));
}

// The helper program inside a bundle of the test's: it prints the
// application's version each time a line arrives on its input.
class AppVersionHelper {
 public:
  // Both pipes close on exec, so the helper keeps only the duplicates on its input and output. If
  // it inherited the write end of its own input, closing toHelper_ would never end that input.
  // When a pipe cannot be made the descriptors stay -1 and Ask returns "".
  explicit AppVersionHelper(const std::string& program) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The helper's ends are closed here so that its exit reads as end of file in Ask.
    close(input[0]);
    close(output[1]);
    toHelper_ = input[1];
    fromHelper_ = output[0];
  }
  ~AppVersionHelper() {
    // The pipes close before the wait, because a helper still waiting for a line would otherwise
    // block waitpid.
    close(toHelper_);
    close(fromHelper_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  AppVersionHelper(const AppVersionHelper&) = delete;
  AppVersionHelper& operator=(const AppVersionHelper&) = delete;

  // The version the helper reads now; "" when it does not answer within ten
  // seconds.
  std::string Ask() {
    if (write(toHelper_, "\n", 1) != 1) return "";
    std::string line;
    char c;
    // Reading byte by byte stops exactly at the newline and leaves later output in the pipe. A
    // line with no newline is returned once it has 128 characters.
    while (line.size() < 128) {
      pollfd entry{fromHelper_, POLLIN, 0};
      if (poll(&entry, 1, 10'000) <= 0 || read(fromHelper_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
};

// One helper process answers all three questions. The failure before the dictionary exists must
// not be kept, but the success after it must be, even when the dictionary changes to 2.0.0.0.
TEST(AppVersion, IsReadUntilItSucceedsAndThenKept) {
  TestSupport::TempDir folder;
  const std::string bundle = folder / "Emberfall Setup.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  const std::string program = bundle + "/Contents/MacOS/Emberfall Setup";
  std::filesystem::copy_file(TARNWICK_APP_VERSION_HELPER, program);

  AppVersionHelper helper(program);
  EXPECT_EQ(helper.Ask(), "-1.-1.-1.-1");  // no dictionary yet
  MakeApp(folder.path(), "Emberfall Setup.app", {{"TarnwickFileVersion", "1.2.3.4"}});
  EXPECT_EQ(helper.Ask(), "1.2.3.4");
  MakeApp(folder.path(), "Emberfall Setup.app", {{"TarnwickFileVersion", "2.0.0.0"}});
  EXPECT_EQ(helper.Ask(), "1.2.3.4");  // the first version read stays
}

}  // namespace
