// Manifests: the text and its items, finalising, time slots and the server
// choice, the safety of file ids and included manifests, manifests fetched
// from the scripted server with their digests, failures and time budget,
// and the written copy read back.
#include "ErrorRecords.h"
#include "RemoteFiles.h"

#include "Httpd.h"
#include "Packages/Streaming/Manifest/ManifestInfo.h"
#include "Support/Files.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace File = Tarnwick::File;
namespace Streaming = Tarnwick::Streaming;
using Standin::Httpd::Reply;
using Streaming::ManifestInfo;
using StreamingTest::HasText;
using StreamingTest::TextsOf;
using TestSupport::TempDir;

namespace {

// Copies by length, so a NUL inside the text would survive, and gives the checks a std::string to
// compare and print.
std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

// Slot times are counted in nanoseconds since midnight. The first factor is 64 bits wide because
// the product, 3,600,000,000,000, does not fit in an int.
constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;
constexpr int32_t kStreamingCategory = Tarnwick::Debug::kCategoryStreaming;

// Always the same draw.
class FixedDraw : public Streaming::ManifestRandomNumberGenerator {
 public:
  explicit FixedDraw(uint32_t value) : value_(value) {}
  // The draw is reduced to the range asked for, as a real generator's would be: 100 stays 100 when
  // n is 200 but becomes 0 when n is 100. An n of 0 gives 0, since a modulo by zero is undefined.
  uint32_t RandomGenerator(uint32_t n) override { return n ? value_ % n : 0; }

 private:
  uint32_t value_;
};

class Manifest : public ::testing::Test {
 protected:
  // Records outlive a test. Without this, a text left by an earlier test could satisfy `HasText`
  // here.
  void SetUp() override { StreamingTest::ClearRecords(); }

  // Reads the text as a manifest file of the base folder; the result of
  // `Initialize`.
  bool Load(const std::string& text, const std::string& name = "manifest.txt") {
    const std::string path = base / name;
    TestSupport::WriteFile(path, text);
    // A new object for each load, so nothing of an earlier text remains. This destroys the
    // manifest before it, so do not carry item pointers across a load.
    manifest = std::make_unique<ManifestInfo>();
    // The last argument is the path of a cached copy. Null means that nothing can stand in for a
    // text that fails, so the result speaks for this text alone.
    return manifest->Initialize(path.c_str(), base.path().c_str(), nullptr);
  }

  // Finds an item by its id as written in the manifest: the id is joined to the base folder and
  // the inode of that full path is the key. Needs a manifest, so call `Load` first; gives null
  // when no such item was read. Tests of this fixture can still write `File::` for the namespace,
  // because a name before `::` is looked up without regard to functions.
  Streaming::Manifests::FileItem* File(const std::string& id) {
    return manifest->GetFileItem(System_File::GetInode((base / id).c_str()));
  }

  TempDir base;
  // Declared after the folder so that it is destroyed before it.
  std::unique_ptr<ManifestInfo> manifest;
};

}  // namespace

TEST_F(Manifest, ItemsTakeTheirFieldLines) {
  // A line without an indent opens an item and the tabbed lines after it fill its fields. The text
  // mixes CRLF with bare LF and puts empty and blank lines between two items; none of this may end
  // the load or spoil a value.
  ASSERT_TRUE(Load("version=2\r\n"
                   "server=s1\r\n\tlocation=http://127.0.0.1:9\r\n\tmaxretry=7\r\n\tcandeactivate=1\r\n"
                   "serverpath=p\r\n\tpath=/data/\r\n"
                   "transport=t\r\n\tmd5size=16384\r\n\tsplitsize=65536\r\n"
                   "parameter=speed\r\n\tvalue=fast\r\n"
                   "file=sub/game.bin\r\n\tname=game.bin\r\n\tsize=5000000000\r\n\tfileversion=3\r\n\tflags=9\r\n"
                   "\tpath=p\r\n\ttransportitem=t\r\n\tpriority=2\r\n\ttag=base\r\n\ttag=retail\r\n"
                   "\tvalidserver=s1\r\n"
                   "\n\n   \r\n"
                   "file=plain.txt\n\tname == other = plain.txt\n\tsize=10\n"));
  EXPECT_EQ(manifest->Version(), 2);
  EXPECT_EQ(S(manifest->GetParameter("speed")), "fast");
  EXPECT_EQ(S(manifest->GetParameter("none")), "");
  Streaming::Manifests::FileItem* game = File("sub/game.bin");
  // Fatal, because the checks below go through the pointer.
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(S(game->name), "game.bin");
  // Too large for 32 bits, so a size narrowed anywhere on the way would show here.
  EXPECT_EQ(game->size, 5'000'000'000);
  EXPECT_EQ(game->fileVersion, 3);
  EXPECT_EQ(game->flags, 9);
  EXPECT_EQ(S(game->path), "/data/") << "the server path's path, once finalised";
  EXPECT_EQ(S(game->localPath), base / "sub/game.bin");
  ASSERT_NE(game->transport, nullptr);
  EXPECT_EQ(game->transport->md5Size, 16384);
  EXPECT_EQ(game->transport->splitSize, 65536);
  EXPECT_EQ(game->priority, 2);
  EXPECT_EQ(game->tags, (std::vector<Tarnwick::string>{"base", "retail"}));
  EXPECT_EQ(game->validServers, (std::vector<Tarnwick::string>{"s1"}));
  // Every "=" ends the text before it: the tag is before the first, the
  // value after the last.
  ASSERT_NE(File("plain.txt"), nullptr);
  EXPECT_EQ(S(File("plain.txt")->name), "plain.txt");
  // This item has no priority line, so -1 is the value of a field left out; `enabled` below is
  // such a default too.
  EXPECT_EQ(File("plain.txt")->priority, -1);
  EXPECT_TRUE(File("plain.txt")->enabled);
  EXPECT_EQ(manifest->GetServerItemMaxRetry("http://127.0.0.1:9/data/game.bin",
                                           System_File::GetInode((base / "sub/game.bin").c_str())),
            7);
  EXPECT_EQ(manifest->GetServerItemMaxRetry("http://elsewhere/x", System_File::GetInode((base / "plain.txt").c_str())),
            10)
      << "no server of that URL";
  // Built from three parts: the location of s1, the path "/data/" that p stood for, and the item's
  // name, not its id. The id's folder "sub" therefore does not appear in it.
  EXPECT_EQ(S(manifest->GetRemotePath(System_File::GetInode((base / "sub/game.bin").c_str()))),
            "http://127.0.0.1:9/data/game.bin");
  // One text was read, so the string is a single MD5 digest: 16 bytes as 32 hex digits.
  EXPECT_EQ(manifest->GetMd5ListString().size(), 32u);
}

TEST_F(Manifest, WhatFailsALoadAndWhatDoesNot) {
  // One text and its outcome. A null `record` means that the records are not checked, not that
  // there are none.
  struct Case {
    const char* name;
    const char* text;
    bool loads;
    const char* record;  // expected among the records, or null
  };
  // Fields that name another item are the subtle cases. An unknown server path or time slot fails
  // the load, while an unknown transport fails it under version 2 but passes when the text gives
  // no version. The split size must be a multiple of the MD5 block: 5000 leaves 904 over 4096. The
  // version line stands last in the first case to show that its place does not matter.
  const Case cases[] = {
      {"version 1 anywhere", "file=a\r\n\tsize=1\r\nversion=1\r\n", false, nullptr},
      {"version 2", "version=2\r\nfile=a\r\n\tsize=1\r\n", true, nullptr},
      {"a line without equals", "file=a\r\n\tsize\r\n", false, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"},
      {"an unknown tag goes on", "bogus=1\r\nfile=a\r\n\tsize=1\r\n", true,
       "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"},
      {"an unknown server path", "file=a\r\n\tsize=1\r\n\tpath=nowhere\r\n", false, nullptr},
      {"no server path", "file=a\r\n\tsize=1\r\n\tpath=\r\n", true, nullptr},
      {"an unknown transport without a version", "file=a\r\n\tsize=1\r\n\ttransportitem=t\r\n", true, nullptr},
      {"an unknown transport with version 2", "version=2\r\nfile=a\r\n\tsize=1\r\n\ttransportitem=t\r\n", false,
       nullptr},
      {"a transport with md5size 0", "transport=t\r\n\tmd5size=0\r\n\tsplitsize=16\r\n", false, nullptr},
      {"a split size that is no multiple", "transport=t\r\n\tmd5size=4096\r\n\tsplitsize=5000\r\n", false, nullptr},
      {"a negative size", "file=a\r\n\tsize=-5\r\n", false, nullptr},
      {"an unknown time slot", "server=s\r\n\tlocation=http://x\r\n\ttimeslotid=night\r\n", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `SetUp` clears once for the whole test, so each case has to drop the records of the one
    // before.
    StreamingTest::ClearRecords();
    EXPECT_EQ(Load(c.text), c.loads);
    if (c.record) {
      EXPECT_TRUE(HasText(c.record));
    }
  }
  // The text ends at a NUL byte.
  const char withNul[] = "file=a\r\n\tsize=1\r\n\0garbage without equals\r\n";
  // The length is passed because a string made from the pointer alone would stop at the inner NUL
  // and the garbage would never reach the file. The 1 taken off is the literal's own terminator.
  // Were the garbage parsed, its missing "=" would fail the load.
  EXPECT_TRUE(Load(std::string(withNul, sizeof withNul - 1)));
  EXPECT_NE(File("a"), nullptr);
}

TEST_F(Manifest, FileIdsStayInsideTheBaseFolder) {
  // Refused are absolute paths, ids that climb with "..", and their forms with backslashes. Ids
  // with an empty or single-dot part, such as "a//b" or "./a", are refused as well, although they
  // would resolve inside the folder.
  for (const char* unsafe : {"/etc/passwd", "../outside", "a/../../b", "a//b", "./a", "a/.", "\\etc\\passwd", "a\\..\\..\\b"}) {
    SCOPED_TRACE(unsafe);
    StreamingTest::ClearRecords();
    EXPECT_FALSE(Load(std::string("file=") + unsafe + "\r\n\tsize=1\r\n"));
    // The record ends with the id exactly as the manifest spelled it, backslashes included.
    EXPECT_TRUE(HasText(std::string("ManifestInfo::ReadDirectFileFromBuffer - file id must be a relative path inside "
                                    "the base folder: ") +
                        unsafe));
  }
  // The counterpart: folders may nest, and dots matter only when they make up a whole part of the
  // path.
  ASSERT_TRUE(Load("file=deep/er/file.bin\r\n\tsize=1\r\nfile=..name\r\n\tsize=1\r\n"));
  EXPECT_EQ(S(File("deep/er/file.bin")->localPath), base / "deep/er/file.bin");
  EXPECT_NE(File("..name"), nullptr) << "a name that only begins with dots is a name";
}

TEST_F(Manifest, WithoutABaseFolderFilesLieInTheWorkingDirectory) {
  const std::string path = base / "manifest.txt";
  TestSupport::WriteFile(path, "file=sub/a.bin\r\n\tsize=1\r\n");
  char cwd[File::kPathBufferSize];
  ASSERT_TRUE(File::GetWorkingDirectory(cwd, sizeof cwd));
  // The cast is needed because the list's element type is deduced: a bare nullptr has a type of
  // its own and would not agree with the literals.
  for (const char* folder : {static_cast<const char*>(nullptr), "", "."}) {
    manifest = std::make_unique<ManifestInfo>();
    ASSERT_TRUE(manifest->Initialize(path.c_str(), folder, nullptr));
    // The base folder is kept as the full path of the working directory, even when "." was given.
    EXPECT_EQ(S(manifest->BaseFolder()), cwd);
    // No such file exists on disk: the listing comes from the manifest's items, joined to the base
    // folder.
    EXPECT_EQ(manifest->GetFileListWithPath(), (std::vector<Tarnwick::string>{(std::string(cwd) + "/sub/a.bin").c_str()}));
  }
}

TEST_F(Manifest, IncludedManifestsMergeWithoutCyclesAndNotTooDeep) {
  TestSupport::WriteFile(base / "second.txt", "file=b\r\n\tsize=2\r\n");
  // `Load` writes this text to manifest.txt. The "/" that joins paths binds tighter than "+", so
  // the full path is built before it is put into the line.
  ASSERT_TRUE(Load("file=a\r\n\tsize=1\r\nmanifest=" + base / "second.txt" + "\r\n"));
  EXPECT_NE(File("a"), nullptr);
  EXPECT_NE(File("b"), nullptr);
  EXPECT_EQ(manifest->Md5List().size(), 2u) << "one digest per text read";

  // A manifest that comes back to itself fails instead of reading forever.
  TestSupport::WriteFile(base / "loop.txt", "manifest=" + base / "manifest.txt" + "\r\n");
  EXPECT_FALSE(Load("manifest=" + base / "loop.txt" + "\r\n"));
  // The record names the file that was met a second time, not the one that included it.
  EXPECT_TRUE(HasText("ManifestInfo::ReadDirectFileFromBuffer - manifest includes itself: " + base / "manifest.txt"));

  // A chain of eight included manifests loads; nine do not.
  const auto chain = [&](int links) {
    for (int i = links; i >= 1; --i) {
      // A longer chain overwrites the end of a shorter one. After chain(8), chain(9) turns m8 into
      // an include of m9, so "end" is then found in m9 alone.
      const std::string next = i == links ? "file=end\r\n\tsize=1\r\n" : "manifest=" + base / ("m" + std::to_string(i + 1)) + "\r\n";
      TestSupport::WriteFile(base / ("m" + std::to_string(i)), next);
    }
    return Load("manifest=" + base / "m1" + "\r\n");
  };
  EXPECT_TRUE(chain(8));
  EXPECT_NE(File("end"), nullptr);
  // Dropped so that a record of the loop above cannot meet the check at the end.
  StreamingTest::ClearRecords();
  EXPECT_FALSE(chain(9));
  EXPECT_EQ(File("end"), nullptr) << "the ninth was never read";
  // (Each level adds its own records; the error stack keeps the newest 16.)
  EXPECT_TRUE(HasText("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"));
}

TEST(ManifestServers, TimeSlotsShapeTheDaysUsage) {
  Streaming::Manifests::ServerItem server;
  Streaming::Manifests::TimeslotItem night;
  // The result is nanoseconds since midnight, so "6:00" is 6 * kHour.
  night.start = Streaming::Manifests::TimeslotItem::ParseTimestamp("22:00");
  night.end = Streaming::Manifests::TimeslotItem::ParseTimestamp("6:00");
  night.usage = 50;
  // The slot ends earlier in the day than it starts, so it runs over midnight and is split. The
  // day becomes 0:00 to 6:00 at 50, 6:00 to 22:00 at 100 and 22:00 to midnight at 50. Each entry
  // is checked by its start, and holds until the next one starts.
  server.InsertTimeslot(night);
  ASSERT_EQ(server.usageSlots.size(), 3u);
  EXPECT_EQ(server.usageSlots[0].start, 0);
  EXPECT_EQ(server.usageSlots[0].usage, 50);
  EXPECT_EQ(server.usageSlots[1].start, 6 * kHour);
  EXPECT_EQ(server.usageSlots[1].usage, 100);
  EXPECT_EQ(server.usageSlots[2].start, 22 * kHour);
  EXPECT_EQ(server.usageSlots[2].usage, 50);
  EXPECT_EQ(server.GetUsage(3 * kHour), 50);
  // The entry that began at 6:00 is still in force at noon. Its 100 is the usage of hours that no
  // slot has claimed.
  EXPECT_EQ(server.GetUsage(12 * kHour), 100);
  EXPECT_EQ(server.GetUsage(23 * kHour), 50);

  // A slot from a time to the same time holds all day.
  Streaming::Manifests::TimeslotItem allDay;
  allDay.start = allDay.end = 8 * kHour;
  allDay.usage = 20;
  // It covers the whole day, so it replaces all three entries instead of being added to them.
  server.InsertTimeslot(allDay);
  ASSERT_EQ(server.usageSlots.size(), 1u);
  EXPECT_EQ(server.GetUsage(23 * kHour), 20);
  // An inactive server has usage 0 whatever its slots say, which gives it no weight in the choice
  // of a server.
  server.active = false;
  EXPECT_EQ(server.GetUsage(23 * kHour), 0);
  // A time out of range or unreadable gives 0, the same value as midnight; the result does not
  // tell them apart.
  EXPECT_EQ(Streaming::Manifests::TimeslotItem::ParseTimestamp("25:00"), 0);
  EXPECT_EQ(Streaming::Manifests::TimeslotItem::ParseTimestamp("noon"), 0);
}

TEST_F(Manifest, ServersAreChosenByUsageAndDeactivatedOnlyWhenTheyAllowIt) {
  // Server c names its time slot before the text defines it, so such names are resolved after the
  // whole text is read. The slot runs from 0:00 to 0:00, which is all day, and so holds c at usage
  // 0.
  ASSERT_TRUE(Load("server=a\r\n\tlocation=http://a.example\r\n\tcandeactivate=1\r\n"
                   "server=b\r\n\tlocation=http://b.example\r\n"
                   "server=c\r\n\tlocation=http://c.example\r\n\ttimeslotid=off\r\n"
                   "timeslot=off\r\n\tstarttime=0:00\r\n\tendtime=0:00\r\n\tusage=0\r\n"
                   "file=f\r\n\tsize=1\r\n"));
  const int32_t inode = System_File::GetInode((base / "f").c_str());
  // Weights 100 (a), 100 (b), 0 (c): draws below 100 take a, the others b.
  manifest->SetRandomGenerator(new FixedDraw(99));
  EXPECT_EQ(manifest->GetRandomServerLocation({}), "http://a.example");
  // The total weight is 200, so 100 % 200 stays 100, the first draw past the share of a.
  manifest->SetRandomGenerator(new FixedDraw(100));
  EXPECT_EQ(manifest->GetRandomServerLocation({}), "http://b.example");
  // The list narrows the choice to the servers it names. Here the total weight is 0, so there is
  // nothing to draw from and the location is empty.
  EXPECT_EQ(manifest->GetRandomServerLocation({"c"}), "") << "a server of usage 0 is never chosen";
  // An unknown name in the list is passed over. The total is now the 100 of b, so the draw becomes
  // 100 % 100 = 0, and it must still skip c, whose share is empty.
  EXPECT_EQ(manifest->GetRandomServerLocation({"c", "nobody", "b"}), "http://b.example");

  manifest->DeactivateServer("http://b.example/f", inode);
  EXPECT_TRUE(manifest->Servers().at("b").active.load()) << "b does not allow it";
  // The server is found from a file's URL without regard to case; a allows deactivation, so it
  // goes inactive.
  manifest->DeactivateServer("HTTP://A.EXAMPLE/f", inode);
  EXPECT_FALSE(manifest->Servers().at("a").active.load());
  // With a inactive, b holds all the weight and a draw of 0 falls to it.
  EXPECT_EQ(manifest->GetRandomServerLocation({}), "http://b.example");
  // Each server chosen at least once, with its count and whether it is active.
  const Tarnwick::string bandwidth = manifest->GetBandwidthDataString();
  // Cut at ",a," because what comes before is not under test. Server a was chosen once and is
  // inactive now; b was chosen three times, twice before the deactivation and once after it. The
  // call that returned an empty location counted for nobody, and c does not appear.
  EXPECT_EQ(S(bandwidth.substr(bandwidth.find(",a,"))), ",a,1,0,b,3,1") << bandwidth;
}

TEST_F(Manifest, ListingsOfAFolder) {
  ASSERT_TRUE(Load("file=top.bin\r\n\tsize=1\r\nfile=Data/one.bin\r\n\tsize=1\r\nfile=Data/deep/two.bin\r\n\tsize=1\r\n"
                   "file=Data/empty\r\n\tsize=0\r\nfile=Other/three.bin\r\n\tsize=1\r\n"));
  // Just the files directly in the folder are listed, so two.bin, one level deeper, is missing.
  EXPECT_EQ(manifest->GetFileList((base / "data").c_str()), (std::vector<Tarnwick::string>{"one.bin"}))
      << "folders compare without regard to case";
  EXPECT_EQ(manifest->GetFileList(base.path().c_str()), (std::vector<Tarnwick::string>{"top.bin"}));
  std::vector<Tarnwick::string> folders = manifest->GetDirList(base.path().c_str());
  // Sorted first, so that the test does not depend on the order in which folders are listed.
  std::sort(folders.begin(), folders.end());
  // A folder appears once, however many files lie below it, by its first path part and with a
  // slash at the end.
  EXPECT_EQ(folders, (std::vector<Tarnwick::string>{"Data/", "Other/"}));
  // "empty" is missing here too: a size 0 item is left out of the file list without being listed
  // as a folder by itself.
  EXPECT_EQ(manifest->GetDirList((base / "Data").c_str()), (std::vector<Tarnwick::string>{"deep/"}));
  EXPECT_EQ(manifest->GetFileListWithPath().size(), 4u) << "files of size 0 are folders";
}

TEST_F(Manifest, TheWrittenCopyReadsBackTheSame) {
  // Has an item of each kind that the checks below look for. The slot starts at 22:30 so that
  // minutes have to survive the writing too.
  const std::string text =
      "version=3\r\n"
      "parameter=speed\r\n\tvalue=fast\r\n"
      "timeslot=night\r\n\tstarttime=22:30\r\n\tendtime=6:00\r\n\tusage=40\r\n"
      "transport=t\r\n\tmd5size=4096\r\n\tsplitsize=16384\r\n"
      "server=s\r\n\tlocation=http://127.0.0.1:9\r\n\ttimeslotid=night\r\n\tcandeactivate=1\r\n\tmaxretry=4\r\n"
      "serverpath=p\r\n\tpath=/files/\r\n"
      "file=a/b.bin\r\n\tname=b.bin\r\n\tsize=40000\r\n\tfileversion=7\r\n\tflags=2\r\n\tpath=p\r\n"
      "\ttransportitem=t\r\n\tpriority=1\r\n\tvalidserver=s\r\n\ttag=x\r\n"
      "file=c.bin\r\n\tname=c.bin\r\n\tsize=3\r\n";
  ASSERT_TRUE(Load(text));
  const std::string copy = base / "copy.txt";
  ASSERT_TRUE(manifest->WriteManifestFile(copy.c_str()));

  ManifestInfo again;
  // Read with the same base folder, so the items get the same inodes. If the copy cannot be read,
  // its text is printed with the failure.
  ASSERT_TRUE(again.Initialize(copy.c_str(), base.path().c_str(), nullptr)) << TestSupport::ReadFile(copy);
  EXPECT_EQ(again.Version(), 3);
  EXPECT_EQ(S(again.GetParameter("speed")), "fast");
  const int32_t inode = System_File::GetInode((base / "a/b.bin").c_str());
  const Streaming::Manifests::FileItem* file = again.GetFileItem(inode);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(S(file->name), "b.bin");
  EXPECT_EQ(file->size, 40000);
  EXPECT_EQ(file->fileVersion, 7);
  EXPECT_EQ(file->flags, 2);
  // By the time of writing, the item held the resolved path instead of the name p; read back, it
  // must resolve to the same path.
  EXPECT_EQ(S(file->path), "/files/");
  ASSERT_NE(file->transport, nullptr);
  EXPECT_EQ(file->transport->md5Size, 4096);
  EXPECT_EQ(file->priority, 1);
  EXPECT_EQ(file->validServers, (std::vector<Tarnwick::string>{"s"}));
  EXPECT_EQ(file->tags, (std::vector<Tarnwick::string>{"x"}));
  EXPECT_NE(again.GetFileItem(System_File::GetInode((base / "c.bin").c_str())), nullptr);
  const Streaming::Manifests::ServerItem& server = again.Servers().at("s");
  EXPECT_EQ(server.maxRetry, 4);
  EXPECT_EQ(server.canDeactivate, 1);
  // 23:00 lies inside the slot from 22:30 to 6:00. Had the slot been lost, the usage would be 100.
  EXPECT_EQ(server.GetUsage(23 * kHour), 40) << "the time slot came along";
}

TEST_F(Manifest, ACachedCopyStandsInForAManifestThatFails) {
  const std::string cached = base / "cached.txt";
  TestSupport::WriteFile(base / "good.txt", "file=a\r\n\tsize=1\r\n");
  manifest = std::make_unique<ManifestInfo>();
  // A manifest that loads is also written to the cache path, which is how the copy used below
  // comes about.
  ASSERT_TRUE(manifest->Initialize((base / "good.txt").c_str(), base.path().c_str(), cached.c_str()));
  EXPECT_FALSE(manifest->IsCachedVersion());
  ASSERT_TRUE(TestSupport::PathExists(cached));

  manifest = std::make_unique<ManifestInfo>();
  // missing.txt was never written and the object is new, so item a can come from the cached copy
  // alone. The load still returns true; `IsCachedVersion` is what tells a caller the difference.
  ASSERT_TRUE(manifest->Initialize((base / "missing.txt").c_str(), base.path().c_str(), cached.c_str()));
  EXPECT_TRUE(manifest->IsCachedVersion());
  EXPECT_NE(File("a"), nullptr);
}

// ---- Over HTTP ---------------------------------------------------------------------

namespace {

class RemoteManifest : public Manifest {
 protected:
  // The override replaces the base's `SetUp`, so that has to be called by name for the records to
  // be cleared.
  void SetUp() override {
    Manifest::SetUp();
    ASSERT_TRUE(server.Start());
    // Both limits are static and shared by the whole process, so a test that shortens them must
    // not leave them so.
    saved = {ManifestInfo::s_attemptTimeoutCapMs.load(), ManifestInfo::s_readBudgetMs.load()};
  }
  // Runs even when an ASSERT has ended the test early, so shortened limits do not reach the tests
  // that follow.
  void TearDown() override {
    ManifestInfo::s_attemptTimeoutCapMs = saved.first;
    ManifestInfo::s_readBudgetMs = saved.second;
  }

  // Reads the URL as the top-level manifest.
  bool LoadURL(const std::string& path) {
    manifest = std::make_unique<ManifestInfo>();
    return manifest->Initialize(server.Url(path).c_str(), base.path().c_str(), nullptr);
  }

  // The path of a manifest text named by its digest.
  static std::string Named(const std::string& stem, const std::string& text) {
    // Gives "/stem-<hex digest>.txt", with the digest taken from the text itself. The leading
    // slash makes it a path for `server.Url`.
    return "/" + stem + "-" + StreamingTest::HexDigest(text.data(), text.size()) + ".txt";
  }

  Standin::Httpd::ServerProcess server;
  std::pair<uint32_t, uint32_t> saved;
};

}  // namespace

TEST_F(RemoteManifest, ADigestInTheNameIsChecked) {
  const std::string text = "file=a\r\n\tsize=1\r\n";
  const std::string path = Named("manifest", text);
  // The first answer is damaged; the second attempt gets the text.
  std::string damaged = text;
  // One letter changes and the length does not, so the digest is what exposes the damage.
  damaged[0] = 'F';
  // The replies are given in order, one for each request.
  ASSERT_TRUE(server.Script(path, {Reply{.body = damaged}, Reply{.body = text}}));
  ASSERT_TRUE(LoadURL(path));
  EXPECT_NE(File("a"), nullptr);
  // The whole list is compared, so the good second attempt must add no record. The record names
  // the file without the leading slash.
  EXPECT_EQ(TextsOf(kStreamingCategory),
            (std::vector<std::string>{"ReadIndirectFile - MD5 validation failed for " + path.substr(1)}));
  EXPECT_EQ(server.JournalOf(path).size(), 2u);

  // A name without a digest is taken with a warning.
  StreamingTest::ClearRecords();
  ASSERT_TRUE(server.Script("/plain.txt", Reply{.body = text}));
  ASSERT_TRUE(LoadURL("/plain.txt"));
  EXPECT_TRUE(HasText("ValidateMD5 - Warning, failed to find MD5 from plain.txt"));
}

TEST_F(RemoteManifest, FailedDownloadsAreRetriedWithinTheBudget) {
  // A client error and a server error are both tried again; neither ends the read.
  ASSERT_TRUE(server.Script("/gone.txt", {Reply{.status = 404}, Reply{.status = 500}, Reply{.body = "file=a\r\n\tsize=1\r\n"}}));
  ASSERT_TRUE(LoadURL("/gone.txt"));
  // The codes 3 and 1 are the download's own results for these replies, not the HTTP statuses 404
  // and 500.
  EXPECT_EQ(StreamingTest::TextsOf(Tarnwick::Debug::kCategoryHTTP),
            (std::vector<std::string>{"ReadIndirectFile - HTTP Download failed for gone.txt. Error Code: 3",
                                      "ReadIndirectFile - HTTP Download failed for gone.txt. Error Code: 1"}));
  EXPECT_EQ(server.JournalOf("/gone.txt").size(), 3u);

  // A server that never answers: each attempt ends at its capped time-out,
  // and the read at its budget.
  ManifestInfo::s_attemptTimeoutCapMs = 300;
  // At 300 ms an attempt, 1500 ms has room for five attempts at most. The checks below ask for two
  // and allow 8 seconds, so a slow machine does not fail them.
  ManifestInfo::s_readBudgetMs = 1500;
  ASSERT_TRUE(server.Script("/stalls.txt", Reply{.stall = true}));
  StreamingTest::ClearRecords();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LoadURL("/stalls.txt"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(HasText("FileManifest::ReadIndirectFile - time budget used up - stalls.txt"));
  EXPECT_GE(server.JournalOf("/stalls.txt").size(), 2u);
}

TEST_F(RemoteManifest, ADownloadedManifestIncludesOnlyFromItsOwnServer) {
  // A real and valid manifest, so its refusal below cannot be put down to a missing or broken
  // file.
  TestSupport::WriteFile(base / "local.txt", "file=local\r\n\tsize=1\r\n");
  struct Case {
    const char* name;
    std::string include;
    bool loads;
  };
  // The second case uses the server's own port and differs only in the host, so a matching port is
  // not enough to count as the same server.
  const Case cases[] = {
      {"a file of this machine", "manifest=" + base / "local.txt", false},
      {"another server", "manifest=http://127.0.0.2:" + std::to_string(server.Port()) + "/more.txt", false},
      {"its own server", "manifest=" + server.Url("/more.txt"), true},
      {"a partial manifest by URL from elsewhere", "manifest_partial=http://127.0.0.2:1/more.txt", false},
  };
  ASSERT_TRUE(server.Script("/more.txt", Reply{.body = "file=more\r\n\tsize=1\r\n"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingTest::ClearRecords();
    // Scripted anew for each case, since the path stays the same while the include changes.
    ASSERT_TRUE(server.Script("/top.txt", Reply{.body = c.include + "\r\n"}));
    EXPECT_EQ(LoadURL("/top.txt"), c.loads);
    if (!c.loads) {
      EXPECT_FALSE(TextsOf(kStreamingCategory).empty());
      // The refused file was not merged in either, so its item must be absent.
      EXPECT_EQ(File("local"), nullptr);
    }
  }

  // A partial manifest comes from the servers the manifest names.
  ASSERT_TRUE(server.Script("/part.txt", Reply{.body = "file=part\r\n\tsize=1\r\n"}));
  // The partial manifest is given as a bare path. It is fetched from the location of server s,
  // which the same text has to name.
  ASSERT_TRUE(server.Script("/top.txt", Reply{.body = "server=s\r\n\tlocation=" + server.Url("") +
                                                       "\r\nmanifest_partial=/part.txt\r\n"}));
  ASSERT_TRUE(LoadURL("/top.txt"));
  EXPECT_NE(File("part"), nullptr);
}
