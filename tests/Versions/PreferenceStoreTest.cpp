// The preference store over preference folders of each test's own: values
// through the cache, their files after a write-back, and files that are not
// the store's to read.
#include "SRegCompat/EscapedStrings.h"
#include "SRegCompat/SRegCompat.h"

#include "Versions/PreferenceFolders.h"

#include "Support/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using VersionFixtures::PreferenceFolders;

// Drives the store through its public calls, each test inside temporary folders that stand in for
// the real ones. A save goes into a cache; SRegDestroy writes the cache to the files and empties
// it, so a load after it has to read the file again. Tests therefore place that call between a
// save and any check of a file. Others put files or links in place by hand before the first load,
// to see what the store takes from them. The last tests cover the escaping that lets any byte
// stand in such a file.
constexpr uint32_t kUser = kSRegFlagCurrentUser;
constexpr uint32_t kMachine = kSRegFlagLocalMachine;
constexpr uint32_t kVantor = kSRegFlagVantor;

std::string LoadString(const char* key, const char* value, uint32_t flags) {
  char buffer[256] = "(none)";
  // A refused load gives "(none)", which keeps a missing value apart from one that is an empty
  // text.
  return SRegLoadString(key, value, flags, buffer, sizeof buffer) ? buffer : "(none)";
}

// The names of the files in a folder.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  // With an error code passed in, a folder that does not exist gives an empty list and no
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order, so the names are sorted to make the comparisons
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PreferenceStore, ValuesKeepTheirTypes) {
  PreferenceFolders folders;
  ASSERT_TRUE(SRegSaveValue("Emberfall\\Settings", "Count", kUser, 42));
  char text[16];
  // The type is part of the value: a stored number is neither turned into text nor handed out as
  // bytes.
  EXPECT_FALSE(SRegLoadString("Emberfall\\Settings", "Count", kUser, text, sizeof text));
  EXPECT_FALSE(SRegLoadData("Emberfall\\Settings", "Count", kUser, nullptr, 0, nullptr));
  uint32_t number = 0;
  ASSERT_TRUE(SRegLoadValue("Emberfall\\Settings", "Count", kUser, &number));
  EXPECT_EQ(number, 42u);

  // Saving under the same name with another type replaces the old value together with its type, so
  // the number can no longer be loaded.
  ASSERT_TRUE(SRegSaveString("Emberfall\\Settings", "Count", kUser, "now a text"));
  EXPECT_FALSE(SRegLoadValue("Emberfall\\Settings", "Count", kUser, &number));
  EXPECT_EQ(LoadString("Emberfall\\Settings", "Count", kUser), "now a text");
  EXPECT_FALSE(SRegLoadValue("Emberfall\\Settings", "Missing", kUser, &number));
}

TEST(PreferenceStore, RoundTripsThroughTheFiles) {
  PreferenceFolders folders;
  std::string every;
  // All 256 byte values, the NUL among them, so this has to be saved as data with a size and not
  // as a text.
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  // A line break inside a value matters most here, because the file itself is made of lines;
  // percent signs matter because they mark escapes.
  const std::string awkward = "100% sure\nsecond line\twith a tab, %% and \x7f";
  ASSERT_TRUE(SRegSaveString("Emberfall", "Awkward", kUser, awkward.c_str()));
  ASSERT_TRUE(SRegSaveData("Emberfall", "Every byte", kUser, every.data(), static_cast<uint32_t>(every.size())));
  // Read as a signed number this is -16; the load must give back the same 32 bits.
  ASSERT_TRUE(SRegSaveValue("Emberfall", "Large", kUser, 0xFFFFFFF0u));
  ASSERT_TRUE(SRegSaveString("Emberfall", "Empty", kUser, ""));
  SRegDestroy();  // written back; the next loads read the file afresh

  EXPECT_EQ(LoadString("Emberfall", "Awkward", kUser), awkward);
  EXPECT_EQ(LoadString("Emberfall", "Empty", kUser), "");
  std::string data(300, '\0');
  uint32_t size = 0;
  // The buffer is larger than the 256 bytes stored, so only the size that comes back tells where
  // the data ends.
  ASSERT_TRUE(SRegLoadData("Emberfall", "Every byte", kUser, data.data(), 300, &size));
  EXPECT_EQ(data.substr(0, size), every);
  uint32_t number = 0;
  ASSERT_TRUE(SRegLoadValue("Emberfall", "Large", kUser, &number));
  EXPECT_EQ(number, 0xFFFFFFF0u);
}

TEST(PreferenceStore, FileFormatAndPlaces) {
  PreferenceFolders folders;
  ASSERT_TRUE(SRegSaveValue("Emberfall\\Window", "Left", kUser, static_cast<uint32_t>(-5)));
  // The literal is in two parts because the b would otherwise be read as another digit of the hex
  // escape.
  ASSERT_TRUE(SRegSaveString("Emberfall\\Window", "Title", kUser, "a\x01" "b%"));
  ASSERT_TRUE(SRegSaveData("Agent", "Blob", kMachine, "\x01\x02" "AB", 4));
  ASSERT_TRUE(SRegSaveString("Shared", "Region", kVantor, "EU"));
  SRegDestroy();

  // One file per program part, its name in lower case, in its store's folder.
  EXPECT_EQ(FilesIn(folders.CurrentUser()), std::vector<std::string>{"net.vantor.emberfall.prefs"});
  // An entry takes two lines: a mark for the type (# number, $ text, @ data) with store, key and
  // name, then the value. Numbers are written signed, hence -5. In the title, byte 01 becomes %01%
  // and the percent sign is doubled.
  EXPECT_EQ(TestSupport::ReadFile(folders.CurrentUser() + "/net.vantor.emberfall.prefs"),
            "#Current User\\Emberfall\\Window\\Left\n-5\n"
            "$Current User\\Emberfall\\Window\\Title\na%01%b%%\n");
  EXPECT_EQ(TestSupport::ReadFile(folders.LocalMachine() + "/net.vantor.agent.prefs"),
            "@Local Machine\\Agent\\Blob\n%0102%AB\n");
  EXPECT_EQ(TestSupport::ReadFile(folders.Vantor() + "/net.vantor.shared.prefs"), "$Vantor\\Shared\\Region\nEU\n");
}

TEST(PreferenceStore, KeysIgnoreCase) {
  PreferenceFolders folders;
  ASSERT_TRUE(SRegSaveString("Emberfall\\Window", "Title", kUser, "first"));
  EXPECT_EQ(LoadString("EMBERFALL\\window", "TITLE", kUser), "first");
  // Another spelling reaches the same entry, so this overwrites the first value and does not add a
  // second one.
  ASSERT_TRUE(SRegSaveString("emberfall\\WINDOW", "title", kUser, "second"));
  SRegDestroy();
  EXPECT_EQ(LoadString("Emberfall\\Window", "Title", kUser), "second");
  EXPECT_EQ(FilesIn(folders.CurrentUser()).size(), 1u);
}

TEST(PreferenceStore, DataLoadsIntoBuffersOfAnySize) {
  PreferenceFolders folders;
  ASSERT_TRUE(SRegSaveData("Emberfall", "Blob", kUser, "0123456789", 10));
  char small[4] = {};
  uint32_t count = 0;
  ASSERT_TRUE(SRegLoadData("Emberfall", "Blob", kUser, small, sizeof small, &count));
  // With a buffer the count is the number of bytes copied, 4 of the 10, and the short load still
  // succeeds.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(small, 4), "0123");
  // Without a buffer nothing is copied and the count is the full size, so a caller can ask first
  // and then provide enough room.
  ASSERT_TRUE(SRegLoadData("Emberfall", "Blob", kUser, nullptr, 0, &count));
  EXPECT_EQ(count, 10u);
  EXPECT_TRUE(SRegLoadData("Emberfall", "Blob", kUser, small, sizeof small, nullptr));
  char text[4];
  ASSERT_TRUE(SRegSaveString("Emberfall", "Long", kUser, "a long text"));
  ASSERT_TRUE(SRegLoadString("Emberfall", "Long", kUser, text, sizeof text));
  // A text that is too long is cut to leave room for its closing NUL: three characters in a buffer
  // of four.
  EXPECT_STREQ(text, "a l");
}

TEST(PreferenceStore, DeletingKeysAndValues) {
  PreferenceFolders folders;
  ASSERT_TRUE(SRegSaveValue("Emberfall\\Window", "Left", kUser, 1));
  ASSERT_TRUE(SRegSaveValue("Emberfall\\Window\\Sub", "Deep", kUser, 2));
  ASSERT_TRUE(SRegSaveValue("Emberfall\\Windows", "Other", kUser, 3));
  ASSERT_TRUE(SRegSaveValue("Agent", "Kept", kUser, 4));
  // This empties the cache, so the deletion below starts with nothing loaded.
  SRegDestroy();

  // The key and the keys below it, not a key that only begins alike; the
  // file is read first, so values not loaded yet go too.
  EXPECT_TRUE(SRegDeleteKey("emberfall\\window", kUser));
  uint32_t number;
  EXPECT_FALSE(SRegLoadValue("Emberfall\\Window", "Left", kUser, &number));
  EXPECT_FALSE(SRegLoadValue("Emberfall\\Window\\Sub", "Deep", kUser, &number));
  EXPECT_TRUE(SRegLoadValue("Emberfall\\Windows", "Other", kUser, &number));
  EXPECT_TRUE(SRegDeleteValue("Emberfall\\Windows", "Other", kUser));
  // Deleting a value that does not exist counts as success, since it is gone either way. An empty
  // key is refused, so one call cannot clear a whole store.
  EXPECT_TRUE(SRegDeleteValue("Emberfall\\Windows", "Never there", kUser));
  EXPECT_FALSE(SRegDeleteKey("", kUser));
  SRegDestroy();

  // Nothing was left in the program's file: it is gone; the other stays.
  EXPECT_EQ(FilesIn(folders.CurrentUser()), std::vector<std::string>{"net.vantor.agent.prefs"});
  EXPECT_TRUE(SRegLoadValue("Agent", "Kept", kUser, &number));
}

TEST(PreferenceStore, WritingBackLeavesOnlyWholeFilesInPrivateFolders) {
  PreferenceFolders folders;
  // With the mask at 0 the modes checked below are exactly those the store asks for, with no bits
  // hidden by the environment of the test run.
  const mode_t old = umask(0);
  ASSERT_TRUE(SRegSaveValue("Emberfall", "One", kMachine, 1));
  ASSERT_TRUE(SRegSaveValue("Emberfall", "One", kVantor, 1));
  SRegDestroy();
  umask(old);
  for (const std::string& folder : {folders.LocalMachine(), folders.Vantor()}) {
    EXPECT_EQ(TestSupport::Permissions(folder), 0755u) << folder;
    // The new file was renamed into place: nothing else is left beside it.
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"net.vantor.emberfall.prefs"});
    EXPECT_EQ(TestSupport::Permissions(folder + "/net.vantor.emberfall.prefs"), 0644u);
  }
}

TEST(PreferenceStore, LinksAreNeitherReadNorWrittenThrough) {
  PreferenceFolders folders;
  std::filesystem::create_directories(folders.CurrentUser());
  const std::string elsewhere = folders.Root() / "elsewhere.txt";
  // The planted entry is well formed, so a load that does not find it can only have refused the
  // link itself.
  TestSupport::WriteFile(elsewhere, "$Current User\\Emberfall\\Planted\nvalue\n");
  const std::string file = folders.CurrentUser() + "/net.vantor.emberfall.prefs";
  ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);

  EXPECT_EQ(LoadString("Emberfall", "Planted", kUser), "(none)");
  ASSERT_TRUE(SRegSaveString("Emberfall", "Mine", kUser, "x"));
  SRegDestroy();
  // The link was replaced by the store's own file; its target is untouched.
  EXPECT_EQ(TestSupport::ReadFile(elsewhere), "$Current User\\Emberfall\\Planted\nvalue\n");
  struct stat status;
  // lstat looks at the name itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(lstat(file.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // Only the value saved here is in the new file; nothing was carried over from behind the link.
  EXPECT_EQ(TestSupport::ReadFile(file), "$Current User\\Emberfall\\Mine\nx\n");
}

TEST(PreferenceStore, AnotherUsersFileIsNotRead) {
  PreferenceFolders folders;
  std::filesystem::create_directories(folders.CurrentUser());
  const std::string file = folders.CurrentUser() + "/net.vantor.emberfall.prefs";
  // The content is well formed, so only the owner can be the reason for not reading it. The chown
  // below changes the owner alone, as a group of -1 is left as it is.
  TestSupport::WriteFile(file, "$Current User\\Emberfall\\Planted\nvalue\n");
  // Only the super-user can give a file away.
  if (chown(file.c_str(), geteuid() + 1000, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "files cannot be given away";
  EXPECT_EQ(LoadString("Emberfall", "Planted", kUser), "(none)");
}

TEST(PreferenceStore, FilesAreReadWithCare) {
  PreferenceFolders folders;
  std::filesystem::create_directories(folders.CurrentUser());
  // The line with the unknown mark has no value line after it, and the entry that follows is still
  // found: such a line is passed over on its own. The key of 20000 characters stands near the end
  // so that the entries before it can be checked as well.
  TestSupport::WriteFile(folders.CurrentUser() + "/net.vantor.emberfall.prefs",
                         "$Current User\\Emberfall\\Twice\nfirst\n"
                         "$Current User\\Emberfall\\Twice\nsecond\n"
                         "#Current User\\Emberfall\\Huge\n99999999999\n"
                         "#Current User\\Emberfall\\Negative\n-1\n"
                         "?Current User\\Emberfall\\Unknown\n"
                         "#Current User\\Emberfall\\Last\n7\n" +
                             std::string("$") + std::string(20000, 'k') + "\nlong key\n" +
                             "#Current User\\Emberfall\\AfterTheLongKey\n1\n");
  // Of two entries with the same key the first one in the file counts.
  EXPECT_EQ(LoadString("Emberfall", "Twice", kUser), "first");
  uint32_t number = 0;
  EXPECT_FALSE(SRegLoadValue("Emberfall", "Huge", kUser, &number));  // beyond 32 bits: refused
  ASSERT_TRUE(SRegLoadValue("Emberfall", "Negative", kUser, &number));
  // Numbers are read as signed, so -1 comes back with all 32 bits set.
  EXPECT_EQ(number, 0xFFFFFFFFu);
  ASSERT_TRUE(SRegLoadValue("Emberfall", "Last", kUser, &number));
  EXPECT_EQ(number, 7u);
  // A key line that long ends the reading.
  EXPECT_FALSE(SRegLoadValue("Emberfall", "AfterTheLongKey", kUser, &number));
}

TEST(PreferenceStore, KeysItRefuses) {
  PreferenceFolders folders;
  const std::string longKey(1100, 'k');
  // The program part, up to the first backslash, becomes part of a file name, so slashes in it and
  // a part of dots are refused. Line breaks are refused in keys and names alike, because each
  // entry's key has to fit on one line of the file.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"", "Value"},
      {"Emberfall", ""},
      {nullptr, "Value"},
      {"Emberfall", nullptr},
      {"Ember\nfall", "Value"},
      {"Emberfall", "Va\rlue"},
      {"../../escape", "Value"},     // the program part names the file
      {"a/b\\c", "Value"},
      {"\\Emberfall", "Value"},      // an empty program part
      {"..\\x", "Value"},
      {longKey.c_str(), "Value"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SRegSaveValue(c.key, c.value, kUser, 1)) << (c.key ? c.key : "(null)");
    uint32_t number;
    // Loading applies the same refusals as saving.
    EXPECT_FALSE(SRegLoadValue(c.key, c.value, kUser, &number));
  }
  SRegDestroy();
  // This looks in the folder above Preferences, so even an empty Preferences folder left behind
  // would show up.
  EXPECT_TRUE(FilesIn(folders.Root() / "library").empty());
  // A slash after the program part is part of the key, not of a path.
  EXPECT_TRUE(SRegSaveValue("Emberfall\\a/b", "Value", kUser, 1));
}

TEST(PreferenceStore, PathsLoadWhileTheyLeadSomewhere) {
  PreferenceFolders folders;
  const std::string target = folders.Root() / "Game Folder";
  std::filesystem::create_directories(target);
  ASSERT_TRUE(SRegSavePath("Emberfall", "InstallPath", kMachine, target.c_str()));
  // A path is checked when it is saved: one that leads nowhere is refused.
  EXPECT_FALSE(SRegSavePath("Emberfall", "Nowhere", kMachine, (folders.Root() / "missing").c_str()));
  SRegDestroy();

  char path[1025];
  ASSERT_TRUE(SRegLoadPath("Emberfall", "InstallPath", kMachine, path, sizeof path));
  EXPECT_EQ(std::string(path), target);
  char tiny[8];
  // Unlike a text, a path that does not fit is refused and not cut, since a shortened path could
  // name something else.
  EXPECT_FALSE(SRegLoadPath("Emberfall", "InstallPath", kMachine, tiny, sizeof tiny));
  std::filesystem::remove(target);
  // The path is checked again at each load. The value was stored, but its folder has been removed
  // since, so the load fails.
  EXPECT_FALSE(SRegLoadPath("Emberfall", "InstallPath", kMachine, path, sizeof path));
  EXPECT_FALSE(SRegLoadPath("Emberfall", "Nowhere", kMachine, path, sizeof path));
}

TEST(EscapedStrings, WritesRunsOfBytes) {
  // Escaped bytes stand as hex pairs between two percent signs, and a lone percent sign is
  // doubled. A single plain character between two such bytes stays inside the run: 01, A, 02
  // becomes %014102%. Two plain characters close it, as in a%01%bc%02%. A percent sign met inside
  // a run is written as 25. Byte 7F, the blank and the tilde are left as they are.
  struct Case {
    std::string bytes;
    const char* escaped;
  } cases[] = {
      {"\x01\x02" "AB", "%0102%AB"},
      {"a%b", "a%%b"},
      {"\x01" "A\x02", "%014102%"},
      {"plain text", "plain text"},
      {"\n", "%0A%"},
      {"\x01%A", "%0125%A"},
      {"\x7f~ ", "\x7f~ "},
      {"\xff\xfe", "%FFFE%"},
      {"", ""},
      {std::string("\0", 1), "%00%"},
      {"a\x01" "bc\x02", "a%01%bc%02%"},
  };
  for (const Case& c : cases) {
    std::string escaped;
    SRegCompat::WriteEscapedString(escaped, c.bytes);
    EXPECT_EQ(escaped, c.escaped);
    // Reading back must give the same bytes, so every row tests both directions.
    EXPECT_EQ(SRegCompat::ReadEscapedString(escaped), c.bytes) << c.escaped;
  }
}

TEST(EscapedStrings, ReadsWhatOthersMayHaveWritten) {
  // A second digit that is missing counts as 0, just as a wrong one does: %4 gives byte 40, and
  // %414 gives 41 and then 40. Damaged text therefore still yields bytes and no error. The sizes
  // are given because one expected value ends in a NUL.
  struct Case {
    const char* escaped;
    std::string bytes;
  } cases[] = {
      {"%%", "%"},
      {"%41zz%", std::string("A\0", 2)},  // a character that is no digit counts as 0
      {"%4", std::string("\x40", 1)},       // a run cut short
      {"%414", std::string("A\x40", 2)},
      {"100%", "100"},                      // an opened run that holds nothing
  };
  for (const Case& c : cases) EXPECT_EQ(SRegCompat::ReadEscapedString(c.escaped), c.bytes) << c.escaped;
}

}  // namespace
