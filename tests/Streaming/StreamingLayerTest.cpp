// The streaming layer on the file stack: shared records, what exists and
// what it looks like, folder walks, deleting, what it refuses, the split
// layout, a partial file of an earlier run registered again, the stop of
// streaming leaving nothing behind, and records still held when it stops.
#include "ErrorRecords.h"
#include "StreamingSession.h"

#include "System/File/FileStack.h"

#include "Tarnwick/Thread.h"

#include <dirent.h>
#include <thread>

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using Standin::Httpd::Reply;

namespace {

// Runs each test in a started session with two files of the same bytes and a folder entry in the
// manifest. Nothing is fetched before a test reads.
class StreamingLayer : public StreamingTest::StreamingSession {
 protected:
  // The base set-up comes first because the server, the remote files and the local folder are used
  // right after it. The files are scripted before streaming starts.
  void SetUp() override {
    StreamingSession::SetUp();
    // 40,000 bytes make three chunks: two of 16384 and a last one of 7232.
    data = StreamingTest::SourceBytes(40'000, 8);
    remote->Add("game.bin", data, StreamingTest::kPlain);
    remote->Add("sub/deep.bin", data, StreamingTest::kPlain);
    StreamingTest::ManifestText manifest(server.Url(""));
    // The folder entry is written as a raw line because File() would add a version and a server
    // path to it.
    manifest.File("game.bin", "game.bin", 40'000, StreamingTest::kPlain)
        .File("sub/deep.bin", "sub/deep.bin", 40'000, StreamingTest::kPlain)
        .Line("file=Folder\r\n\tsize=0");
    ASSERT_TRUE(Start(manifest.Text()));
    game = LocalPath("game.bin");
  }

  // Each call is one open and needs a close of its own, even where the same record comes back. A
  // failed open is reported but does not end the test, and the null record is returned.
  File::StreamRecord* OpenGame(uint32_t mode = File::kOpenRead | File::kOpenMustExist) {
    File::StreamRecord* record = nullptr;
    EXPECT_TRUE(File::Open(game.c_str(), mode, record));
    return record;
  }

  // Cut to 32 bits, the form in which the storage functions take the number of a unit.
  uint32_t Inode(const std::string& path) { return static_cast<uint32_t>(System_File::GetInode(path.c_str())); }

  std::string data;
  // The local path of game.bin; no file need exist there until it is opened.
  std::string game;
};

// Names of the entries a folder walk reports, in order; folders end in "/".
std::vector<std::string> Walk(const std::string& folder) {
  std::vector<std::string> names;
  // The callback captures nothing, so the list travels through the context pointer. With false as
  // the last argument the walk stays in the one folder: the base folder yields "sub/" but not the
  // "deep.bin" within.
  File::ProcessDirFast(folder.c_str(), &names,
                       [](const File::ProcessDirParms& entry) {
                         static_cast<std::vector<std::string>*>(entry.context)
                             ->push_back(std::string(entry.name) + (entry.isDirectory ? "/" : ""));
                         return true;
                       },
                       false);
  return names;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  Tarnwick::Thread::EnumerateThreads(
      [](Tarnwick::Thread::ThreadRecord* record, void* context) {
        // Records of threads that no longer exist are passed over, so a name in the list stands
        // for a thread that is still there.
        if (Tarnwick::Thread::Exists(record)) {
          static_cast<std::vector<std::string>*>(context)->push_back(Tarnwick::Thread::GetDebugName(record));
        }
      },
      &names);
  return names;
}

// Passes true to the walk, unlike Walk(), so that locks in subfolders are found as well.
bool HasLockFile(const std::string& folder) {
  bool found = false;
  File::ProcessDirFast(folder.c_str(), &found,
                       [](const File::ProcessDirParms& entry) {
                         const std::string name = entry.name;
                         // The length is tested first because size() - 5 would wrap for a shorter
                         // name. The flag is set and not cleared, so later entries cannot undo a
                         // find.
                         if (name.size() > 5 && name.substr(name.size() - 5) == ".lock") *static_cast<bool*>(entry.context) = true;
                         return true;
                       },
                       true);
  return found;
}

}  // namespace

TEST_F(StreamingLayer, OpensOfOneFileShareItsRecord) {
  File::StreamRecord* first = OpenGame();
  File::StreamRecord* second = nullptr;
  ASSERT_TRUE(File::Open((base.path() + "/GAME.BIN").c_str(), File::kOpenRead, second)) << "the same file, by its inode";
  EXPECT_EQ(first, second);
  // A doubled slash, other letter case and a trailing slash all lead to the same inode number.
  EXPECT_EQ(Inode(game), Inode(base.path() + "//Game.bin/"));
  EXPECT_TRUE(Storage::HasStorageInfo(Inode(game)));
  EXPECT_FALSE(Streaming::IsReadOnly(first)) << "this process holds the lock";
  EXPECT_TRUE(File::Close(first));
  EXPECT_TRUE(Storage::HasStorageInfo(Inode(game))) << "still open once";
  // Reading through the second open after the first was closed shows that the close gave up one of
  // two holds and left the unit working.
  EXPECT_TRUE(StreamingSession::ReadAt(second, 0, 10) == data.substr(0, 10));
  EXPECT_TRUE(File::Close(second));
  // The last close lets the unit go, once the storage thread has written
  // what the read fetched.
  EXPECT_TRUE(TestSupport::Eventually([&] { return !Storage::HasStorageInfo(Inode(game)); }));
  // The lock file goes with the unit, so this is checked after the wait above and not straight
  // after the close.
  EXPECT_FALSE(TestSupport::PathExists(game + ".lock"));
}

TEST_F(StreamingLayer, ManifestFilesExistAsTheManifestSays) {
  EXPECT_EQ(File::Exists(game.c_str()), File::kIsFile);
  EXPECT_FALSE(Streaming::DoesFileExistOnDisk(game.c_str())) << "nothing fetched, nothing on disk";
  EXPECT_EQ(File::Exists(LocalPath("Folder").c_str()), File::kIsDirectory) << "a file of size 0 is a folder";
  EXPECT_EQ(File::Exists(LocalPath("other").c_str()), File::kMissing);

  File::FileInfo info{};
  ASSERT_TRUE(File::GetFileInfo(game.c_str(), &info));
  EXPECT_EQ(info.size, 40'000);
  EXPECT_EQ(info.exists, File::kIsFile);
  EXPECT_EQ(info.times[1], 0) << "not on disk: no time";

  // Opening is enough to create the partial file; no byte has been read yet when the disk's time
  // and existence are checked below.
  File::StreamRecord* record = OpenGame();
  ASSERT_TRUE(File::GetFileInfo(game.c_str(), &info));
  EXPECT_EQ(info.size, 40'000) << "the partial file on disk is longer; the size is the manifest's";
  EXPECT_NE(info.times[1], 0) << "the time is the disk's";
  EXPECT_EQ(File::GetFileInfo(record)->size, 40'000);
  EXPECT_EQ(File::GetFileStreamingInfo(record)->size, 40'000);
  EXPECT_TRUE(Streaming::DoesFileExistOnDisk(game.c_str()));
  int64_t size = 0;
  EXPECT_TRUE(Streaming::GetStreamedFileSize(game.c_str(), &size));
  EXPECT_EQ(size, 40'000);
  // The variable still holds 40,000 from the call before, so the 0 below shows that a failed query
  // clears it.
  EXPECT_FALSE(Streaming::GetStreamedFileSize(LocalPath("other").c_str(), &size));
  EXPECT_EQ(size, 0);
  File::Close(record);
}

TEST_F(StreamingLayer, FolderWalksListDiskAndManifestOnce) {
  // This file covers the case of an entry known to the disk alone.
  TestSupport::WriteFile(base / "a.txt", "on disk only");
  File::StreamRecord* record = OpenGame();  // game.bin is on disk now too
  // The partial file stays on disk after the close, which makes game.bin an entry known to both
  // sides.
  File::Close(record);
  // In name order, each once: on disk only, on disk and in the manifest,
  // and a folder only the manifest knows.
  EXPECT_EQ(Walk(base.path()), (std::vector<std::string>{"a.txt", "game.bin", "manifest.txt", "sub/"}));
  EXPECT_EQ(Walk(base / "sub"), (std::vector<std::string>{"deep.bin"})) << "a folder only the manifest knows";
}

TEST_F(StreamingLayer, DeletingAStreamedFileDeletesItsPartialFile) {
  File::StreamRecord* record = OpenGame();
  // Fetches chunk 0, so that its absence after the delete, checked at the end, means something.
  ASSERT_FALSE(StreamingSession::ReadAt(record, 0, 100).empty());
  // Cleared here so that the text found below must come from this delete.
  StreamingTest::ClearRecords();
  EXPECT_FALSE(File::Delete(game.c_str())) << "not while it is open";
  EXPECT_TRUE(StreamingTest::HasText("FileStack_Streaming::StreamingUnlink - " + game + " is in use"));
  EXPECT_TRUE(TestSupport::PathExists(game));
  File::Close(record);
  EXPECT_TRUE(File::Delete(game.c_str()));
  EXPECT_FALSE(TestSupport::PathExists(game));
  EXPECT_FALSE(TestSupport::PathExists(game + ".lock"));
  EXPECT_EQ(File::Exists(game.c_str()), File::kIsFile) << "still in the manifest";
  // Deleted, it is fetched again from the start.
  record = OpenGame();
  // The same 100 bytes were local before the delete, so the bit field went with the partial file.
  EXPECT_EQ(Streaming::IsLocal(record, 0, 100), 0);
  File::Close(record);
}

// The open accepts the write mode, and the refusal comes with the write itself. Reads work when
// they name an offset.
TEST_F(StreamingLayer, PositionsAndWritesAreRefused) {
  File::StreamRecord* record = OpenGame(File::kOpenRead | File::kOpenWrite);
  char buffer[16];
  EXPECT_FALSE(File::Read(record, buffer, int32_t{16})) << "a streamed record has no position";
  EXPECT_FALSE(File::Write(record, buffer, int32_t{16}));
  EXPECT_FALSE(File::Write(record, buffer, 0, int32_t{16}));
  EXPECT_TRUE(File::Read(record, buffer, 0, int32_t{16}));
  // The count goes in as the bytes wanted and comes back as the bytes read. Offset 40,000 is one
  // past the last byte, so 16 becomes 0.
  int32_t count = 16;
  EXPECT_TRUE(File::Read(record, buffer, 40'000, &count)) << "at the end: nothing, and no failure";
  EXPECT_EQ(count, 0);
  File::Close(record);
}

TEST_F(StreamingLayer, TheSplitLayoutOnRequest) {
  File::StreamRecord* record = OpenGame(File::kOpenRead | File::kOpenStreamingSplit);
  EXPECT_TRUE(StreamingSession::ReadAt(record, 20'000, 100) == data.substr(20'000, 100));
  // The storage thread writes behind the read, so the files are examined once its writes are done.
  ASSERT_TRUE(WritesDone());
  // In this layout the data file is exactly as long as the source, and the bit field lives in the
  // ".meta" file beside it.
  EXPECT_EQ(TestSupport::FileSize(game), 40'000);
  EXPECT_EQ(TestSupport::FileSize(game + ".meta"), 24 + 1);
  // Offset 20,000 / 16384 is chunk 1, so bit 1 is set, which is 0x02. One byte has room for the
  // bits of all three chunks.
  EXPECT_EQ(TestSupport::ReadFile(game + ".meta")[24], 0x02);
  File::Close(record);
  EXPECT_TRUE(File::Delete(game.c_str()));
  EXPECT_FALSE(TestSupport::PathExists(game + ".meta"));
}

TEST_F(StreamingLayer, APartialFileOfAnEarlierRunIsRegisteredAgain) {
  // A complete partial file outside the manifest, say from another manifest.
  const std::string earlier = LocalPath("earlier.bin");
  {
    // The inner block destroys the partial file object before the path is registered and opened
    // through the streaming layer. The 4 is the version that registration reports back.
    std::unique_ptr<Storage::PartialFile> part(Storage::PartialFile::CreateShared(earlier.c_str(), 40'000, 4, nullptr));
    ASSERT_NE(part, nullptr);
    for (int64_t chunk = 0; chunk < 3; ++chunk) {
      // The last chunk is short: 40,000 - 2 × 16384 = 7232 bytes.
      const int32_t length = static_cast<int32_t>(std::min<int64_t>(16384, 40'000 - chunk * 16384));
      ASSERT_TRUE(part->Write(data.data() + chunk * 16384, chunk * 16384, length));
    }
  }
  // Lying on disk is not enough; the file counts as streamed once it is registered.
  EXPECT_FALSE(Streaming::IsStreamedFile(earlier.c_str()));
  int32_t chunk = 0, version = 0;
  int64_t size = 0;
  // Chunk size, file size and version come back from the partial file itself, as no manifest entry
  // names it.
  ASSERT_TRUE(Streaming::RegisterLocalPart(earlier.c_str(), &chunk, &size, &version));
  EXPECT_EQ(chunk, 16384);
  EXPECT_EQ(size, 40'000);
  EXPECT_EQ(version, 4);
  EXPECT_TRUE(Streaming::IsStreamedFile(earlier.c_str()));
  // Taken before the open, so the empty journal below covers the open as well as the read. The
  // test put no such file on the server, so the bytes can come from the disk alone.
  const uint64_t from = JournalEnd();
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(earlier.c_str(), File::kOpenRead, record));
  EXPECT_EQ(Streaming::IsLocal(record, 0, 40'000), 1);
  EXPECT_TRUE(StreamingSession::ReadAt(record, 0, 40'000) == data);
  File::Close(record);
  EXPECT_TRUE(StreamingTest::FetchesSince(server, from).empty());
  // A path without a partial file is refused, here with no variables given for the results.
  EXPECT_FALSE(Streaming::RegisterLocalPart(LocalPath("nothing").c_str(), nullptr, nullptr, nullptr));
}

TEST_F(StreamingLayer, StoppingLeavesNoThreadRecordOrLockBehind) {
  // Both threads must be seen running first, or their absence after the stop would prove nothing.
  const auto names = ThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "StreamingProcessThread"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Streaming Storage Thread"), names.end());

  // Left open, with a fetch half done and a waiter on a server that stalls.
  File::StreamRecord* record = OpenGame();
  ASSERT_FALSE(StreamingSession::ReadAt(record, 0, 100).empty());
  // A second hold on the unit besides the open record; it is released after the stop.
  Storage::StorageUnitHandle kept(record);
  ASSERT_TRUE(server.Script("/files/sub/deep.bin", Reply{.stall = true}));
  Streaming::SetTransportHTTPTimeOut(1000);
  File::StreamRecord* deep = nullptr;
  ASSERT_TRUE(File::Open(LocalPath("sub/deep.bin").c_str(), File::kOpenRead, deep));
  // The call blocks until the range is local or the wait fails, so it runs on a thread of its own
  // while this one stops streaming.
  std::thread waiter([&] { EXPECT_FALSE(Streaming::MakeLocalBlocking(deep, 0, 100, nullptr, nullptr)); });
  // Once the request is in the journal the fetch is under way, so the stop meets a transfer in
  // progress and not one still queued.
  ASSERT_TRUE(TestSupport::Eventually([&] { return !server.JournalOf("/files/sub/deep.bin").empty(); }));
  EXPECT_TRUE(HasLockFile(base.path()));

  Streaming::ShutdownStreaming();
  // Joined before the checks that follow, because the thread uses the record and reports its own
  // result, which must be false.
  waiter.join();
  EXPECT_FALSE(Streaming::IsStreamingMode());
  const auto after = ThreadNames();
  EXPECT_EQ(std::find(after.begin(), after.end(), "StreamingProcessThread"), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), "Streaming Storage Thread"), after.end());
  EXPECT_FALSE(HasLockFile(base.path()));
  EXPECT_EQ(System_File::Stacked::Find(&System_File::Stacked::s_streamstack).get(), nullptr) << "the layer is gone";
  // The bit field reached the disk: chunk 0 and nothing else.
  EXPECT_EQ(TestSupport::ReadFile(game).substr(40'000, 1), std::string(1, '\x01'));
  kept.Release();  // a reference let go after the stop does nothing
  EXPECT_EQ(File::Exists(game.c_str()), File::kIsFile) << "the partial file itself, on disk";
  EXPECT_EQ(Streaming::IsLocal(game.c_str(), 0, 100), 1) << "streaming off: everything counts as local";
  // Both records outlived the stop, and closing them still succeeds.
  EXPECT_TRUE(File::Close(record));
  EXPECT_TRUE(File::Close(deep));
}

TEST_F(StreamingLayer, ARecordHeldPastTheStopReadsNothingAndItsClosesOnlyLetItGo) {
  // With the two opens below, the one record is held three times: two are closed after the stop,
  // the third in the next session.
  File::StreamRecord* record = OpenGame();
  File::StreamRecord* again = OpenGame();
  ASSERT_EQ(record, again) << "one shared record";
  ASSERT_EQ(StreamingSession::ReadAt(record, 0, 100), data.substr(0, 100));
  File::StreamRecord* later = OpenGame();

  Streaming::ShutdownStreaming();
  EXPECT_TRUE(StreamingSession::ReadAt(record, 0, 100).empty());
  EXPECT_FALSE(Streaming::IsStreamedFile(record));
  // Making the range local fails after the stop, while IsLocal on the next line answers 1 for the
  // same range.
  EXPECT_FALSE(Streaming::MakeLocalBlocking(record, 0, 100, nullptr, nullptr));
  EXPECT_EQ(Streaming::IsLocal(record, 0, 100), 1) << "streaming off";
  EXPECT_TRUE(File::Close(record));
  EXPECT_TRUE(File::Close(again)) << "two opens, two closes";

  // The third open of the earlier session is closed in the next one, which
  // has a record of its own for the same file.
  Restart();
  File::StreamRecord* fresh = OpenGame();
  ASSERT_NE(fresh, nullptr);
  // This close belongs to the old session's record and must not take away the hold that the fresh
  // one has on the same file.
  EXPECT_TRUE(File::Close(later));
  // Bytes 20,000 to 20,099 lie in chunk 1, while the earlier reads touched chunk 0. The fresh
  // record therefore has to fetch, which shows that its unit still works after the stale close.
  EXPECT_EQ(StreamingSession::ReadAt(fresh, 20'000, 100), data.substr(20'000, 100));
  EXPECT_TRUE(File::Close(fresh));
  EXPECT_EQ(Storage::StorageUnitHandle(Inode(game), true).unit, nullptr) << "its unit went with its last close";
}
