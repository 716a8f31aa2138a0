// Archive locality over a streamed archive with MD5 chunks, laid out by the
// engine's test fixtures and served by the scripted server: the streamed
// size of stored data, whole files (a plain one, a delta file whose patch
// cannot be read, and a delta file over a base in a second streamed
// archive), stored and logical ranges, a compressed file fetched without
// waiting whose sector table comes first, forgetting a file, an archive
// file that is a partial file on disk, and an archive still open when
// streaming stops.
#include "Completion.h"
#include "ErrorRecords.h"
#include "StreamingSession.h"

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/DeltaFiles.h"

#include "Tarnwick/Karvel/Locality.h"
#include "Tarnwick/Karvel/SFile.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace File = Tarnwick::File;
namespace Streaming = Tarnwick::Streaming;
using KarvelFixtures::Bytes;

namespace {

constexpr int64_t kPlainSize = 40'000;
constexpr int64_t kPackedSize = 300'000;
constexpr uint32_t kChunk = 16384;

Bytes Random(size_t size, uint32_t seed) {
  const std::string text = StreamingTest::SourceBytes(size, seed);
  return Bytes(text.begin(), text.end());
}

using StreamingTest::Completion;

class ArchiveLocality : public StreamingTest::StreamingSession {
 protected:
  void SetUp() override {
    StreamingSession::SetUp();
    KarvelFixtures::ArchiveRecipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = kChunk;
    recipe.sectorSize = 4096;
    KarvelFixtures::FileRecipe plain{.name = "plain.bin", .data = Random(kPlainSize, 1)};
    plain.flags = KarvelFixtures::kFlagExists;  // stored as it is
    KarvelFixtures::FileRecipe packed{.name = "packed.bin", .data = Random(kPackedSize, 2)};
    KarvelFixtures::FileRecipe patch{.name = "patch.bin", .data = Random(5000, 3)};
    patch.flags = KarvelFixtures::kFlagExists;
    patch.delta = true;
    recipe.files = {plain, packed, patch};
    built = KarvelFixtures::Build(recipe);
    StreamingTest::ManifestText manifest(server.Url(""));
    Serve(manifest, "game.kvl", built.bytes);

    const Chain& chain = TheChain();
    Serve(manifest, "base.kvl", chain.baseArchive.bytes);
    Serve(manifest, "update.kvl", chain.update.bytes);
    ASSERT_TRUE(Start(manifest.Text()));
    ASSERT_TRUE(SFileOpenArchive(LocalPath("game.kvl").c_str(), 0, 0, &archive));
  }

  void TearDown() override {
    if (archive) SFileCloseArchive(archive);
    StreamingSession::TearDown();
  }

  const KarvelFixtures::PlacedFile& Placed(const char* name) { return *built.Find(name); }

  void Serve(StreamingTest::ManifestText& manifest, const std::string& name, const Bytes& bytes) {
    remote->Add(name, std::string(bytes.begin(), bytes.end()), StreamingTest::kPlain);
    manifest.File(name, name, static_cast<int64_t>(bytes.size()), StreamingTest::kPlain);
  }

  // An update whose delta file "chain.bin" patches the base in another
  // archive; big enough that opening the archives (header and tables)
  // leaves most chunks of the files remote. Built once: the patch takes a
  // while to make.
  struct Chain {
    std::string base = StreamingTest::SourceBytes(200'000, 4);
    std::string next = base.substr(0, 100'000) + StreamingTest::SourceBytes(60'000, 5) + base.substr(100'000);
    KarvelFixtures::BuiltArchive baseArchive, update;
  };
  static const Chain& TheChain() {
    static const Chain chain = [] {
      Chain made;
      KarvelFixtures::ArchiveRecipe recipe;
      recipe.files = {{.name = "chain.bin", .data = KarvelTest::AsBytes(made.base), .flags = KarvelFixtures::kFlagExists}};
      made.baseArchive = KarvelFixtures::Build(recipe);
      recipe.version = 3;
      recipe.md5ChunkSize = kChunk;
      recipe.files = {KarvelTest::DeltaFile({.name = "chain.bin", .source = made.base, .dest = made.next})};
      made.update = KarvelFixtures::Build(recipe);
      return made;
    }();
    return chain;
  }

  KarvelFixtures::BuiltArchive built;
  uint64_t archive = 0;
};

}  // namespace

TEST_F(ArchiveLocality, TheStreamedSizeOfStoredData) {
  EXPECT_EQ(GetStreamedFileSize(40'000, archive), 40'048);
  EXPECT_EQ(GetStreamedFileSize(16'384, archive), 16'384 + 16);
  EXPECT_EQ(GetStreamedFileSize(16'385, archive), 16'385 + 32);
  EXPECT_EQ(GetStreamedFileSize(0, archive), 0);
  EXPECT_EQ(GetStreamedFileSize(40'000, 0), 40'000) << "no archive: no MD5 chunks";
  const KarvelFixtures::PlacedFile& plain = Placed("plain.bin");
  EXPECT_EQ(SFileGetStreamedFileSize(archive, plain.blockIndex), 40'048u);
}

TEST_F(ArchiveLocality, AWholeFileIsLocalWithItsMD5List) {
  EXPECT_EQ(GetFileLocality(archive, "plain.bin"), 0);
  EXPECT_EQ(SFileFileIsLocal(archive, "plain.bin"), 0);
  EXPECT_EQ(GetFileLocality(archive, "missing.bin"), -1);
  int64_t local = 0, total = 0;
  SFileGetIsLocalAmount(archive, "plain.bin", &local, &total);
  EXPECT_EQ(total, 40'048);
  EXPECT_LT(local, total);

  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, "plain.bin", &data, &size, 0, 0));
  EXPECT_EQ(size, static_cast<uint32_t>(kPlainSize));
  SFileUnloadFile(data);
  EXPECT_EQ(GetFileLocality(archive, "plain.bin"), 1);
  EXPECT_EQ(SFileFileIsLocal(archive, Placed("plain.bin").blockIndex), 1);
  local = total = 0;
  SFileGetIsLocalAmount(archive, "plain.bin", &local, &total);
  EXPECT_EQ(local, total);
  EXPECT_TRUE(SFileFileIsLocal(archive, "plain.bin", 100, 20'000));
  EXPECT_TRUE(SFileLogicalFileIsLocal(archive, "plain.bin", 0, kPlainSize));

  // Forgotten, it is fetched again.
  EXPECT_TRUE(SFileMakeFileRemote(archive, "plain.bin"));
  EXPECT_EQ(GetFileLocality(archive, "plain.bin"), 0);
  EXPECT_TRUE(SFileMakeFileLocal(archive, "plain.bin", 16'384, 100, true, nullptr, nullptr, nullptr));
  EXPECT_TRUE(SFileFileIsLocal(archive, "plain.bin", 16'384, 100));
  EXPECT_FALSE(SFileFileIsLocal(archive, "plain.bin", 0, 100));
  EXPECT_TRUE(SFileMakeFileLocal("plain.bin", true, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetFileLocality(archive, "plain.bin"), 1);

  // Streaming off, everything is local. (Its records go with it: the
  // archive on the streamed file is closed first.)
  SFileCloseArchive(archive);
  archive = 0;
  Streaming::ShutdownStreaming();
  EXPECT_EQ(SFileFileIsLocal(uint64_t{0}, "missing.bin"), 1);
  EXPECT_EQ(SFileFileIsLocal("missing.bin"), 1);
}

TEST_F(ArchiveLocality, ADeltaFileIsLocalOnlyWithItsPatchChain) {
  EXPECT_EQ(GetFileLocality(archive, "patch.bin"), 0) << "its own data is not here";
  const KarvelFixtures::PlacedFile& patch = Placed("patch.bin");
  ASSERT_TRUE(SFileMakeFileLocal(archive, patch.blockIndex, 0, 1 << 20, true));
  EXPECT_EQ(SFileFileIsLocal(archive, patch.blockIndex), 1);
  // Its bytes are no patch, so no base can be named: the chain cannot be
  // followed past the file.
  EXPECT_EQ(GetFileLocality(archive, "patch.bin"), -1);
  EXPECT_FALSE(SFileMakeFileLocal("patch.bin", true, nullptr, nullptr, nullptr));
  EXPECT_FALSE(SFileLogicalFileIsLocal(archive, "patch.bin", 0, 100));
}

TEST_F(ArchiveLocality, ADeltaFileIsFetchedWithTheBaseItsPatchNames) {
  // The update is searched first, the base after it.
  uint64_t base = 0, updates = 0;
  ASSERT_TRUE(SFileOpenArchive(LocalPath("base.kvl").c_str(), 1, 0, &base));
  ASSERT_TRUE(SFileOpenArchive(LocalPath("update.kvl").c_str(), 2, 0, &updates));
  EXPECT_EQ(GetFileLocality(updates, "chain.bin"), 0);
  ASSERT_TRUE(SFileMakeFileLocal(updates, TheChain().update.Find("chain.bin")->blockIndex, 0, 1 << 20, true));
  EXPECT_EQ(GetFileLocality(updates, "chain.bin"), 0) << "the patch is here, its base is not";

  const uint64_t from = JournalEnd();
  ASSERT_TRUE(SFileMakeFileLocal("chain.bin", true, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetFileLocality(updates, "chain.bin"), 1);
  for (const StreamingTest::Fetch& fetch : StreamingTest::FetchesSince(server, from))
    EXPECT_EQ(fetch.path, "/files/base.kvl") << "only the base was missing";
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(updates, "chain.bin", &data, &size, 0, 0));
  EXPECT_EQ(std::string(static_cast<const char*>(data), size), TheChain().next);
  SFileUnloadFile(data);
  SFileCloseArchive(updates);
  SFileCloseArchive(base);
}

TEST_F(ArchiveLocality, ACompressedRangeFetchedWithoutWaitingCompletesOnce) {
  EXPECT_FALSE(SFileLogicalFileIsLocal(archive, "packed.bin", 150'000, 5000)) << "its sector table is not here";
  const uint64_t from = JournalEnd();
  Completion done;
  ASSERT_TRUE(SFileMakeLogicalFileLocal(archive, "packed.bin", 150'000, 5000, false, nullptr, &done, nullptr));
  bool result = false;
  ASSERT_TRUE(done.Wait(result));
  EXPECT_TRUE(result);
  EXPECT_EQ(done.Calls(), 1);
  EXPECT_TRUE(SFileLogicalFileIsLocal(archive, "packed.bin", 150'000, 5000));
  EXPECT_EQ(GetFileLocality(archive, "packed.bin"), 0) << "only what the range needs was fetched";
  // The sector table's MD5 entries and the table came first, the range's
  // sectors after.
  const std::vector<StreamingTest::Fetch> fetches = StreamingTest::FetchesSince(server, from);
  ASSERT_GE(fetches.size(), 3u);
  const int64_t dataStart = static_cast<int64_t>(built.archiveStart + Placed("packed.bin").block.position);
  const int64_t md5Start = dataStart + static_cast<int64_t>(Placed("packed.bin").block.storedSize);
  EXPECT_TRUE(fetches[0].first <= md5Start && fetches[0].last >= md5Start) << fetches[0];
  EXPECT_TRUE(fetches[1].first <= dataStart && fetches[1].last >= dataStart) << fetches[1];
  EXPECT_GT(fetches.back().first, dataStart + 16'384) << fetches.back();

  int64_t local = 0, total = 0;
  SFileGetIsLogicalLocalAmount(archive, "packed.bin", 150'000, 5000, &local, &total);
  EXPECT_GT(total, 0);
  EXPECT_EQ(local, total);

  // Waiting, the table is read on the way.
  EXPECT_TRUE(SFileMakeLogicalFileLocal(archive, "packed.bin", 290'000, 10'000, true, nullptr, nullptr, nullptr));
  EXPECT_TRUE(SFileLogicalFileIsLocal(archive, "packed.bin", 290'000, 10'000));
  // Past the end there is nothing to fetch.
  Completion nothing;
  EXPECT_TRUE(SFileMakeLogicalFileLocal(archive, "plain.bin", kPlainSize + 10, 10, false, nullptr, &nothing, nullptr));
  ASSERT_TRUE(nothing.Wait(result));
  EXPECT_TRUE(result);
}

TEST_F(ArchiveLocality, AnArchiveFileIsCompleteOnceAllItsChunksAre) {
  EXPECT_TRUE(IsArchiveComplete(archive)) << "streamed, the file has the archive's length";
  SFileCloseArchive(archive);
  archive = 0;
  Streaming::ShutdownStreaming();

  // On disk the partial file holds the archive, its bit field and trailer.
  const std::string path = LocalPath("game.kvl");
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_FALSE(IsArchiveComplete(archive)) << "some chunks are missing";
  SFileCloseArchive(archive);
  archive = 0;

  Restart();
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead, record));
  ASSERT_TRUE(Streaming::MakeLocalBlocking(record, 0, static_cast<int64_t>(built.bytes.size()), nullptr, nullptr));
  File::Close(record);
  Streaming::ShutdownStreaming();
  ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_TRUE(IsArchiveComplete(archive));
}

TEST_F(ArchiveLocality, AnArchiveStillOpenWhenStreamingStopsReadsNothingAndClosesCleanly) {
  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(SFileLoadFile(archive, "plain.bin", &data, &size, 0, 0));
  SFileUnloadFile(data);
  Streaming::ShutdownStreaming();
  data = nullptr;
  EXPECT_FALSE(SFileLoadFile(archive, "packed.bin", &data, &size, 0, 0)) << "its file was closed by the stop";
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(SFileCloseArchive(archive));
  archive = 0;
}
