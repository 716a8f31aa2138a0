// Archive extraction: a sub-path written under ".temp" names and swapped
// into place over an old copy, the modes of what it writes, a quit that
// leaves the old copy as it was, leftovers of a run cut short, names that
// try to leave the destination, the free-space check, and the verification
// of a copy on disk by size and digest (of an archive made by the kvl tool
// too).
#include "BootstrapperLib/Extraction/Extractor.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Support/Files.h"
#include "System/File/FileStack.h"
#include "Tarnwick/Karvel/SFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
namespace F = KarvelFixtures;
namespace fs = std::filesystem;
using InstallerFixture::FakeWindow;
using TestSupport::PathExists;
using TestSupport::Permissions;
using TestSupport::ReadFile;

// A file-system layer that counts the files opened for writing below a
// ".temp" entry and runs a hook at a given count; it answers the free-space
// query with a set number of bytes when one is set.
std::atomic<int> s_tempWrites{0};
// The count is compared after it is raised, so the first write is 1 and the value -1 is never
// reached: the hook is off.
std::atomic<int> s_hookAt{-1};
// A plain function object without a lock, so it has to be set before an extraction starts and
// cleared only after it has ended.
std::function<void()> s_hook;
// A negative value passes the free-space query on to the real file system.
std::atomic<int64_t> s_freeBytes{-1};

// The order of the conditions matters: the count rises only for an open with the write flag and a
// path inside a ".temp" folder. The hook runs once, when the count equals s_hookAt, and before the
// file is opened. The open then goes to the lower layer as usual, so the probe watches without
// changing the result.
bool OpenSlot(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  if ((parms->mode & Tarnwick::File::kOpenWrite) && parms->path && std::strstr(parms->path, ".temp/") &&
      ++s_tempWrites == s_hookAt && s_hook)
    s_hook();
  return System_File::Stacked::Execute(self->lower, parms);
}
bool FreeSpaceSlot(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
  const int64_t bytes = s_freeBytes;
  if (bytes < 0) return System_File::Stacked::Execute(self->lower, parms);
  // The answer to this query travels back in the offset field. Returning true reports success
  // without asking the lower layer.
  parms->offset = bytes;
  return true;
}
constexpr Tarnwick::File::FileSystem::Functions MakeProbeTable() {
  Tarnwick::File::FileSystem::Functions table{};
  // The slot numbers have to match the order of operations in the file system's function table.
  // The slots not set here stay null.
  table.slots[9] = &FreeSpaceSlot;  // getfreespace
  table.slots[18] = &OpenSlot;      // open
  return table;
}
// SetUp pushes the address of this table and TearDown pops the same one, so it must outlive the
// tests.
const Tarnwick::File::FileSystem::Functions kProbeTable = MakeProbeTable();

F::Bytes Text(const std::string& text) { return F::Bytes(text.begin(), text.end()); }

F::FileRecipe File(const std::string& name, const std::string& data) {
  return {.name = name, .data = Text(data), .flags = F::kFlagExists | F::kFlagCompressed | F::kFlagSectorChecksums};
}

// The agent's layout: a versioned folder with its bundle, and the switcher.
std::vector<F::FileRecipe> AgentFiles(const std::string& build, const std::string& marker) {
  // The build number names the versioned folder, and the marker tells an old copy from a new one
  // in that folder's files. The switcher's plist and program are the same for each build. Big.bin
  // holds 100000 bytes plus the marker, which makes it too large for the small free-space figure
  // used below. The last file lies outside "Agent" and must not be written when that sub-path is
  // extracted.
  return {
      File("Agent\\Agent." + build + "\\Agent.app\\Contents\\Info.plist", "<plist>" + marker + "</plist>"),
      File("Agent\\Agent." + build + "\\Agent.app\\Contents\\MacOS\\Agent", "#!/bin/sh\necho " + marker + "\n"),
      File("Agent\\Agent.app\\Contents\\Info.plist", "<plist>switcher</plist>"),
      File("Agent\\Agent.app\\Contents\\MacOS\\Agent", "#!/bin/sh\necho switcher\n"),
      File("Agent\\Agent.app\\Contents\\Resources\\Big.bin", std::string(100000, 'b') + marker),
      File("Other\\elsewhere.txt", "not below Agent"),
  };
}

// Each test works on its own destination folder, with a launch manager and a fake window behind
// the extractor. The fixture keeps the archive handles open until the end of the test, so one
// handle can serve several extractions and verifications.
class Extraction : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // The live stack is built on first use; the probe goes on top of it.
    Tarnwick::File::Exists("/");
    System_File::Stacked::Push(&kProbeTable);
    // This is the folder given as --vantdir with "Agent" below it.
    destination = root / "service/Agent";
    launch = Launch(MakeApp("Emberfall Setup.app"), {"--vantdir=" + (root / "service")});
    window = std::make_unique<FakeWindow>(launch.get());
    // A plain pointer into the launch manager, valid only until launch is reset in TearDown.
    util = &launch->utilManager();
  }
  void TearDown() override {
    // The handles are closed first, then the hook is cleared, because it can capture this fixture
    // and its window. The window goes before the launch manager it was built with, and the probe
    // is popped only when both are gone.
    for (const uint64_t archive : archives) SFileCloseArchive(archive);
    s_hookAt = -1;
    s_hook = nullptr;
    s_freeBytes = -1;
    window.reset();
    launch.reset();
    System_File::Stacked::Pop(&kProbeTable);
    World::TearDown();
  }

  // Writes the archive and opens it.
  uint64_t Open(const std::vector<F::FileRecipe>& files, const std::string& name = "setup.kvl") {
    F::ArchiveRecipe recipe;
    recipe.files = files;
    // A test that opens a second archive gives it another name, since writing to the same path
    // would change a file whose handle is still open.
    const std::string path = root / name;
    EXPECT_TRUE(F::WriteFileBytes(path, F::Build(recipe).bytes));
    uint64_t archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), 1, Tarnwick::Karvel::kArchiveLoadTables, &archive)) << path;
    // Recorded here so that TearDown closes it; the tests do not close handles themselves.
    archives.push_back(archive);
    return archive;
  }

  // The extraction's error code; 0 when it succeeded.
  int Extract(uint64_t archive, const std::string& subPath = "Agent") {
    try {
      // A new extractor is made for each call, so nothing is carried over between runs except what
      // is on disk and in the window.
      B::Extractor(destination, archive, window.get(), util).ExtractArchiveSubPath(subPath);
    } catch (B::BootstrapperException* e) {
      // The error arrives as a pointer the catcher must delete; the unique_ptr does that after the
      // code has been read.
      const std::unique_ptr<B::BootstrapperException> owned(e);
      return owned->code();
    }
    return 0;
  }
  bool Verify(uint64_t archive, const std::string& subPath = "Agent") {
    return B::Extractor(destination, archive, window.get(), util).VerifyArchiveSubPath(subPath);
  }

  // Lists the direct entries of the destination, which shows any ".temp" or ".trash" left behind.
  // The names are sorted because a directory iterator gives them in no fixed order. The
  // destination must exist, or the iterator throws.
  std::vector<std::string> TopLevel() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(destination)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string destination;
  InstallerFixture::LaunchManagerPtr launch;
  std::unique_ptr<FakeWindow> window;
  B::UtilManager* util = nullptr;
  std::vector<uint64_t> archives;
};

TEST_F(Extraction, ASubPathLandsInPlaceWithTheModesOfItsKind) {
  const uint64_t archive = Open(AgentFiles("4242", "new"));
  ASSERT_EQ(Extract(archive), 0);
  // The sub-path itself is removed from the names: "Agent\\Agent.app" lands as "Agent.app"
  // directly in the destination.
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.4242", "Agent.app"}));
  EXPECT_EQ(ReadFile(destination + "/Agent.4242/Agent.app/Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(Permissions(destination + "/Agent.4242/Agent.app/Contents/MacOS/Agent"), 0755u) << "a bundle's program";
  EXPECT_EQ(Permissions(destination + "/Agent.4242/Agent.app/Contents/Info.plist"), 0644u);
  EXPECT_EQ(Permissions(destination + "/Agent.4242/Agent.app/Contents"), 0755u);
  EXPECT_FALSE(PathExists(destination + "/elsewhere.txt"));
  EXPECT_TRUE(Verify(archive)) << "the handle serves a verification after the extraction";
}

TEST_F(Extraction, AnOldCopyIsReplacedWholeAndItsTrashRemoved) {
  ASSERT_EQ(Extract(Open(AgentFiles("4241", "old"), "old.kvl")), 0);
  // This file is in neither archive, so it would survive if the new files were merged into the old
  // folder instead of replacing it.
  TestSupport::WriteFile(destination + "/Agent.app/Contents/stale", "left by the old copy");
  // A top-level entry the archive does not name is left alone, unlike a stale file inside a
  // replaced folder.
  TestSupport::WriteFile(destination + "/Agent.dat", "kept: not in the archive");
  const uint64_t archive = Open(AgentFiles("4241", "new"));
  ASSERT_EQ(Extract(archive), 0);
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.4241", "Agent.app", "Agent.dat"}));
  EXPECT_FALSE(PathExists(destination + "/Agent.app/Contents/stale")) << "the old folder went whole";
  EXPECT_EQ(ReadFile(destination + "/Agent.4241/Agent.app/Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_TRUE(Verify(archive));
}

TEST_F(Extraction, AQuitDuringTheExtractionLeavesTheOldCopyAsItWas) {
  ASSERT_EQ(Extract(Open(AgentFiles("4241", "old"), "old.kvl")), 0);
  std::vector<F::FileRecipe> files = AgentFiles("4241", "new");
  constexpr int kMore = 60;
  for (int i = 0; i < kMore; ++i)
    files.push_back(File("Agent\\Agent.app\\Contents\\Resources\\part" + std::to_string(i), std::string(5000, 'p')));
  const uint64_t archive = Open(files);
  // The first extraction has already raised the counter, so it is set to zero to make the hook
  // fire at the third write of the second one.
  s_tempWrites = 0;
  s_hookAt = 3;
  s_hook = [this] { window->quit(); };
  EXPECT_EQ(Extract(archive), 0) << "a quit is no error";
  // The archive holds 60 extra files besides the agent's own, so a count below 60 proves that the
  // extraction stopped early.
  EXPECT_LT(s_tempWrites.load(), kMore) << "the writers stop at the quit";
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.4241", "Agent.app"})) << "no .temp or .trash left";
  EXPECT_EQ(ReadFile(destination + "/Agent.4241/Agent.app/Contents/Info.plist"), "<plist>old</plist>");
  EXPECT_FALSE(Verify(archive)) << "an interrupted verification is no success";
}

TEST_F(Extraction, LeftoversOfARunCutShortAreClearedAndASetAsideCopyComesBack) {
  // Three leftovers with three outcomes: a ".temp" folder is deleted, a ".trash" folder whose
  // original is missing is renamed back, and one whose original is present after the run is
  // deleted.
  fs::create_directories(destination + "/Agent.app.temp/Contents");
  TestSupport::WriteFile(destination + "/Agent.app.temp/Contents/half", "half-written");
  fs::create_directories(destination + "/Agent.4000.trash");  // its original is missing: it comes back
  TestSupport::WriteFile(destination + "/Agent.4000.trash/kept", "the old build");
  fs::create_directories(destination + "/Agent.app.trash");  // its replacement is in place: it goes
  ASSERT_EQ(Extract(Open(AgentFiles("4242", "new"))), 0);
  // Agent.4000 is not in the archive, so it can only have come from its ".trash" copy.
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.4000", "Agent.4242", "Agent.app"}));
  EXPECT_EQ(ReadFile(destination + "/Agent.4000/kept"), "the old build");
  EXPECT_FALSE(PathExists(destination + "/Agent.app/Contents/half"));
}

TEST_F(Extraction, NamesThatLeaveTheDestinationAreRefusedBeforeAnythingIsSwapped) {
  ASSERT_EQ(Extract(Open(AgentFiles("4241", "old"), "old.kvl")), 0);
  // Each name has a "..", "." or empty component. The last one would stay inside the destination
  // and is refused all the same: the rule looks at the components, not at where the path ends up.
  const std::vector<std::string> hostile = {
      "Agent\\..\\..\\escaped.txt", "Agent\\a\\..\\..\\up.txt", "Agent\\\\empty-part.txt", "Agent\\.\\dot.txt",
      "Agent\\Agent.app\\.\\x"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::vector<F::FileRecipe> files = AgentFiles("4241", "new");
    files.push_back(File(hostile[i], "must not leave"));
    // The earlier handles stay open until TearDown, so each round writes its own archive file.
    const uint64_t archive = Open(files, "hostile" + std::to_string(i) + ".kvl");
    // One bad name fails the whole extraction, although the other files in the archive are good,
    // and the old copy stays in place.
    EXPECT_EQ(Extract(archive), B::kErrorExtractFailed) << hostile[i];
    EXPECT_FALSE(Verify(archive)) << hostile[i];
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent.4241", "Agent.app"})) << hostile[i];
    EXPECT_EQ(ReadFile(destination + "/Agent.app/Contents/Info.plist"), "<plist>switcher</plist>");
  }
  EXPECT_FALSE(PathExists(root / "escaped.txt"));
  EXPECT_FALSE(PathExists(root / "service/escaped.txt"));
  EXPECT_FALSE(PathExists(root / "service/up.txt"));

  std::string name;
  for (const char* unsafe : {"", "/abs", "a//b", "..", "a/..", ".", "a\\.\\b"})
    EXPECT_FALSE(B::Extractor::SafeEntryName(unsafe, name)) << unsafe;
  // A component that only begins with two dots is an ordinary name. The accepted name comes back
  // with forward slashes.
  ASSERT_TRUE(B::Extractor::SafeEntryName("Agent.app\\Contents\\..name", name));
  EXPECT_EQ(name, "Agent.app/Contents/..name");
}

TEST_F(Extraction, TheTemporaryLocationRenamesOnlyTheFirstComponent) {
  // The conversion works on strings only, so no archive, window or utility manager is needed.
  const B::Extractor extractor("/A", 0, nullptr, nullptr);
  // Since only the first component gets ".temp", a single rename of that top-level entry can put
  // the whole tree below it in place.
  EXPECT_EQ(extractor.ConvertToTempLocation("Agent.1234\\Contents\\Info.plist"), "/A/Agent.1234.temp/Contents/Info.plist");
  EXPECT_EQ(extractor.ConvertToTempLocation("x"), "/A/x.temp");
}

TEST_F(Extraction, TooLittleSpaceStopsItAndAFailedQueryDoesNot) {
  const uint64_t archive = Open(AgentFiles("4242", "new"));
  // The limit is far below the 100000 bytes of Big.bin, so the space check fails whatever the
  // small files add.
  s_freeBytes = 1000;  // below the big file's size
  EXPECT_EQ(Extract(archive), B::kErrorDiskFull);
  EXPECT_FALSE(PathExists(destination + "/Agent.app")) << "nothing swapped in";
  EXPECT_TRUE(TopLevel().empty()) << "its temporary entries are gone";
  // This is 5368709120 bytes, above the limit of 4294967296. The int64_t is needed because 5 << 30
  // does not fit in a 32-bit int.
  s_freeBytes = int64_t{5} << 30;
  EXPECT_EQ(Extract(archive), 0) << "4 GiB or more is always enough";
}

TEST_F(Extraction, TheWholeArchiveWithoutASubPathAndNoArchiveAtAll) {
  const uint64_t archive = Open(AgentFiles("4242", "new"));
  ASSERT_EQ(Extract(archive, ""), 0);
  // Without a sub-path nothing is removed from the names, so both top folders of the archive
  // appear.
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"Agent", "Other"}));
  EXPECT_TRUE(Verify(archive, ""));
  // A zero handle and a sub-path that matches nothing give the same error code.
  EXPECT_EQ(Extract(0), B::kErrorFileOpen);
  EXPECT_EQ(Extract(archive, "Missing"), B::kErrorFileOpen);
  EXPECT_FALSE(Verify(0));
  EXPECT_FALSE(Verify(archive, "Missing")) << "nothing to compare is no good copy";
}

TEST_F(Extraction, AVerificationComparesSizesDigestsAndFolders) {
  const uint64_t archive = Open(AgentFiles("4242", "new"));
  ASSERT_EQ(Extract(archive), 0);
  ASSERT_TRUE(Verify(archive));
  const std::string big = destination + "/Agent.app/Contents/Resources/Big.bin";
  const std::string original = ReadFile(big);

  std::string flipped = original;
  // The size stays the same, so only the digest can reveal this change. The longer file below
  // covers the size.
  flipped[5000] ^= 0x01;
  TestSupport::WriteFile(big, flipped);
  EXPECT_FALSE(Verify(archive)) << "one flipped byte";
  TestSupport::WriteFile(big, original + "x");
  EXPECT_FALSE(Verify(archive)) << "one byte more";
  fs::remove(big);
  EXPECT_FALSE(Verify(archive)) << "a missing file";
  // Writing the original bytes back makes the copy good again, which shows that the result depends
  // on the content and not on when the file was written.
  TestSupport::WriteFile(big, original);
  ASSERT_TRUE(Verify(archive));
  fs::remove_all(destination + "/Agent.4242");
  EXPECT_FALSE(Verify(archive)) << "a missing folder";

  // Each failure is an invisible error event naming what failed.
  std::vector<std::string> failures;
  for (const B::AnalyticsEvent& event : outlet->EventsOf("BootstrapperError"))
    failures.push_back(event.Text("action") + " " + event.Text("label"));
  // The failures appear in the order they were caused: flipped, longer and missing give the same
  // text, with the path relative to the destination. The missing folder gives one event for itself
  // and none for the files below it. The verifications that passed add nothing.
  EXPECT_EQ(failures, (std::vector<std::string>{"Verify File failure Agent.app/Contents/Resources/Big.bin",
                                                "Verify File failure Agent.app/Contents/Resources/Big.bin",
                                                "Verify File failure Agent.app/Contents/Resources/Big.bin",
                                                "No Directory Found Agent.4242"}));
}

TEST_F(Extraction, AnArchiveMadeByTheToolVerifies) {
  const std::string tree = root / "tree";
  fs::create_directories(tree + "/Agent/Agent.7/Agent.app/Contents/MacOS");
  TestSupport::WriteFile(tree + "/Agent/Agent.7/Agent.app/Contents/MacOS/Agent", std::string(70000, 'a'));
  TestSupport::WriteFile(tree + "/Agent/Agent.7/Agent.app/Contents/Info.plist", "<plist/>");
  const std::string archivePath = root / "tool.kvl";
  // The tool is run through the shell, so the paths are in single quotes to keep blanks in them
  // together. The names in the archive start below the tree folder, which is why the tree has an
  // "Agent" folder at its top.
  ASSERT_EQ(std::system(("'" KVL_TOOL "' create '" + archivePath + "' '" + tree + "' > /dev/null").c_str()), 0);
  uint64_t archive = 0;
  ASSERT_TRUE(SFileOpenArchive(archivePath.c_str(), 1, Tarnwick::Karvel::kArchiveLoadTables, &archive));
  // This archive does not go through Open, so its handle has to be added by hand for TearDown to
  // close it.
  archives.push_back(archive);
  ASSERT_EQ(Extract(archive), 0);
  EXPECT_TRUE(Verify(archive));
  EXPECT_EQ(Permissions(destination + "/Agent.7/Agent.app/Contents/MacOS/Agent"), 0755u);
}

}  // namespace
