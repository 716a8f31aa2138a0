// Delta files: chains base → d1 → d2 in three archives (laid out by the
// fixtures, the patches made by the tests' writer) read back as d2's bytes,
// whole and in pieces, through plain, sectored and MD5-chunk storage; damaged
// links refused with their messages; raw patch access; the metadata
// record's refusals; writing a delta file with the engine and reading it
// back.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/DeltaFiles.h"
#include "Karvel/Support/Diagnostics.h"
#include "Karvel/Support/WrittenArchives.h"

#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Patches/DeltaData.h"

#include "Tarnwick/Karvel/DeltaFiles.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Repair.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

// The base and its patches share this one name, so a lookup across archives meets them as versions
// of the same file. Some expected error messages spell it out too.
constexpr const char kName[] = "data\\file.bin";

// The same seed gives the same bytes on each run, so a failure can be repeated. The text can hold
// zero bytes, so its length has to come from size().
std::string RandomText(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(random());
  return text;
}

// A version changed from `from`: bytes flipped, a block inserted, the tail cut.
std::string Edit(const std::string& from, uint32_t seed) {
  // `from` must not be empty, because the flips take a remainder by its size.
  std::mt19937 random(seed);
  std::string to = from;
  // The mask runs from 1 to 200, so no single flip leaves its byte as it was.
  for (int i = 0; i < 30; ++i) to[random() % to.size()] ^= static_cast<char>(1 + random() % 200);
  // The inserted block is at least 1500 bytes, so cutting 777 afterwards cannot wrap the size
  // below zero. Each edit also changes the length: 60000 bytes edited with seed 2 become 60000 +
  // 1502 - 777 = 60725.
  to.insert(to.size() / 3, RandomText(1500 + seed, seed));
  to.resize(to.size() - 777);
  return to;
}

// Whether a message on the error stack begins with `prefix`.
bool StackHoldsPrefix(const std::string& prefix) {
  // Records without text are skipped. A search from the end that starts at position 0 can match
  // only there, so callers may leave out the varying tail of a message.
  for (const Tarnwick::Debug::ErrorStackRecord* r = Tarnwick::File::GetLastErrorStack(); r; r = r->next)
    if (r->text && std::string(r->text).rfind(prefix, 0) == 0) return true;
  return false;
}

// How the delta files of a chain are stored.
struct Storage {
  const char* what;
  // False stores the base with kFlagExists as its only flag; the deltas take the value over into
  // their recipe.
  bool sectored;
  uint32_t md5ChunkSize;  // a version-3 archive with MD5 chunks when not 0
};
constexpr Storage kPlain{"plain", false, 0};
constexpr Storage kSectored{"sectored", true, 0};
constexpr Storage kMD5Chunks{"sectored with MD5 chunks", true, 4096};

ArchiveRecipe RecipeFor(const Storage& storage, std::vector<FileRecipe> files) {
  ArchiveRecipe recipe;
  // With a chunk size of 0 the recipe keeps its default version and chunk size.
  if (storage.md5ChunkSize) {
    recipe.version = 3;
    recipe.md5ChunkSize = storage.md5ChunkSize;
  }
  recipe.files = std::move(files);
  return recipe;
}

// Three versions of a file and the three archives of their chain, opened
// with rising priorities so a lookup finds the newest first.
class DeltaChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lookups here go over every open archive and several tests search the error stack, so
    // leftovers of an earlier test could change either result.
    System_KVLGlobals::Destroy();
    ClearErrors();
    // Repairs tried by failed reads log into the test's own folder.
    Tarnwick::Log::SetPref(Tarnwick::Repair::kRepairLogClass, Tarnwick::Log::kPrefLogDir, m_logs.path().c_str());
    Tarnwick::Log::Flush(Tarnwick::Repair::kRepairLogClass);
    // Each version is made from the one before it, with lengths of 60000, 60725 and 61451 bytes,
    // so a result from the wrong link already differs in size.
    base = RandomText(60000, 1);
    v1 = Edit(base, 2);
    v2 = Edit(v1, 3);
  }
  // The callback is set for the whole process. Clearing it here also covers a test that an ASSERT
  // ended early.
  void TearDown() override { Tarnwick::Karvel::SetPatchCompleteCallback(nullptr); }

  // Returns the archive's handle, 0 when the open failed. Priority 1 puts the base below the
  // deltas, which the tests open with 2 and 3.
  uint64_t OpenBase(const Storage& s, uint32_t flags = 0) {
    FileRecipe file{.name = kName, .data = AsBytes(base)};
    if (!s.sectored) file.flags = kFlagExists;
    return m_files->Open(Build(RecipeFor(s, {file})).bytes, flags, 1);
  }
  uint64_t OpenDelta(const Storage& s, const DeltaRecipe& delta, int priority, uint32_t flags = 0) {
    // Works on a copy so that the storage decides about sectors, whatever the caller's recipe
    // says.
    DeltaRecipe r = delta;
    r.sectored = s.sectored;
    return m_files->Open(Build(RecipeFor(s, {DeltaFile(r)})).bytes, flags, priority);
  }
  // Each link's source is the result of the link below it. A failed ASSERT leaves only this
  // helper, so the calling test still goes on with an incomplete chain.
  void OpenChain(const Storage& s) {
    ASSERT_NE(OpenBase(s), 0u);
    ASSERT_NE(OpenDelta(s, {.name = kName, .source = base, .dest = v1}, 2), 0u);
    ASSERT_NE(OpenDelta(s, {.name = kName, .source = v1, .dest = v2}, 3), 0u);
  }

  // The file as the lookup over every archive finds it, read whole.
  std::string LoadNewest() {
    // The substitute text is far shorter than any version, so a failed load cannot pass for a good
    // one, and tests can compare against it to expect a failure.
    const std::optional<Bytes> bytes = Load(0, kName);
    return bytes ? AsString(*bytes) : std::string("<not loaded>");
  }

  // Closes every archive of the test so far and starts afresh.
  void CloseAll() { m_files = std::make_unique<ArchiveFiles>(); }

  // Declared before m_files and so destroyed after it: the log folder still exists while the
  // archives are being closed.
  FileTest::TempDir m_logs;
  // CloseAll builds the new object before the assignment destroys the old one, so for a moment
  // both exist.
  std::unique_ptr<ArchiveFiles> m_files = std::make_unique<ArchiveFiles>();
  std::string base, v1, v2;
};

TEST_F(DeltaChainTest, ReadsAsTheNewestVersionWholeAndInPieces) {
  for (const Storage& storage : {kPlain, kSectored, kMD5Chunks}) {
    SCOPED_TRACE(storage.what);
    // Without this the chain of the previous storage would stay open with the same names and
    // priorities, and could answer the lookup in place of the one under test.
    CloseAll();
    OpenChain(storage);
    EXPECT_EQ(LoadNewest(), v2);

    HSFILERecord* opened = nullptr;
    ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
    OpenFile file(opened);
    // The size is that of the patched result, and it is known before this handle has read
    // anything.
    EXPECT_EQ(SFileGetFileSize(file.get()), static_cast<int64_t>(v2.size()));
    Digest md5;
    ASSERT_TRUE(SFileGetFileMD5(file.get(), &md5));
    EXPECT_EQ(md5, TestSupport::MD5Of(v2));
    // Pieces of odd sizes, to the end and one read past it.
    std::string read;
    // 61451 bytes come as eight full pieces of 7001, one of 5443 and a last read of nothing, so
    // the pieces do not line up with the 4096-byte MD5 chunks.
    char piece[7001];
    // `got` starts at 1 just to enter the loop. The read past the end must still return true; a
    // count of 0 is what stops the loop.
    for (uint32_t got = 1; got != 0;) {
      ASSERT_TRUE(SFileReadFile(file.get(), piece, sizeof(piece), &got));
      read.append(piece, got);
    }
    EXPECT_EQ(read, v2);
    EXPECT_EQ(SFileGetLastError(), kErrorHandleEOF);
  }
}

TEST_F(DeltaChainTest, EachArchiveReadsAsItsOwnVersion) {
  OpenChain(kPlain);
  // There is room for more than three handles, so the count shows that the list holds the chain's
  // archives and no others.
  uint64_t handles[8] = {};
  ASSERT_EQ(SFileEnumerateArchiveList(handles, 8), 3u);
  // Newest first: d2, d1, base; the lookup from d1 on reads v1.
  EXPECT_EQ(Load(handles[1], kName), AsBytes(v1));
  EXPECT_EQ(Load(handles[2], kName), AsBytes(base));
}

TEST_F(DeltaChainTest, HalvesPatchOnceAndTheWholeFileGoesStraightToTheCaller) {
  OpenChain(kSectored);
  // These are static because the callback is a lambda without captures. They are reset below since
  // statics keep their values if the test runs again in the same process.
  static int completions;
  static uint64_t completedSize;
  completions = 0;
  Tarnwick::Karvel::SetPatchCompleteCallback([](const void*, uint64_t size, HSFILERecord* file, const Digest& md5) {
    ++completions;
    completedSize = size;
    EXPECT_NE(file->get(), nullptr);
    EXPECT_NE(md5, Digest{});
  });
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  std::string halves(v2.size(), '\0');
  // 61451 / 2 rounds down to 30725. The second read takes the size minus that, 30726, so the odd
  // byte is not lost.
  const uint32_t half = static_cast<uint32_t>(v2.size() / 2);
  uint32_t got = 0;
  // A read of only part of the file has to patch all of it. The result is kept with the handle,
  // which is why appliedSize equals the whole size further down.
  ASSERT_TRUE(file->Read(halves.data(), 0, half, &got));
  ASSERT_TRUE(file->Read(halves.data() + half, half, static_cast<uint32_t>(v2.size()) - half, &got));
  EXPECT_EQ(halves, v2);
  EXPECT_EQ(completions, 1) << "the second half came from the applied buffer";
  EXPECT_EQ(completedSize, v2.size());
  // A read at the patched size succeeds with nothing read.
  char byte;
  EXPECT_TRUE(file->Read(&byte, static_cast<int64_t>(v2.size()), 1, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file->get()->delta->appliedSize, v2.size());

  // A whole-file read of a fresh handle patches into the caller's buffer and
  // keeps no copy.
  ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
  OpenFile whole(opened);
  std::string all(v2.size(), '\0');
  // Offset 0 and the full size let the caller's buffer take the result directly. The price is a
  // second patch run, so the completion count goes to 2.
  ASSERT_TRUE(whole->Read(all.data(), 0, static_cast<uint32_t>(all.size()), &got));
  EXPECT_EQ(all, v2);
  EXPECT_EQ(whole->get()->delta->appliedSize, 0u);
  EXPECT_EQ(completions, 2);
}

TEST_F(DeltaChainTest, PatchDigestsAtOpenWithTheMetadataFlag) {
  OpenChain(kPlain);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
  OpenFile lazy(opened);
  Digest before, after;
  EXPECT_FALSE(GetPatchChainInfo(lazy.get(), &before, &after)) << "not read yet";
  // With this flag the open itself reads the patch's digests, so they are there without any read
  // of the file's data.
  ASSERT_EQ(SFileOpenFileEx(0, kName, Digest{}, kFileReadMetadata, &opened, nullptr, -1), kOpenedInArchive);
  OpenFile eager(opened);
  ASSERT_TRUE(GetPatchChainInfo(eager.get(), &before, &after));
  // The digests describe the newest link alone: its source is v1, not the base at the bottom of
  // the chain.
  EXPECT_EQ(before, TestSupport::MD5Of(v1));
  EXPECT_EQ(after, TestSupport::MD5Of(v2));
  EXPECT_FALSE(GetPatchChainInfo(nullptr, &before, &after));
}

TEST_F(DeltaChainTest, RawPatchAccessReadsTheStoredPatch) {
  ASSERT_NE(OpenBase(kSectored), 0u);
  // Only the delta's archive is opened with the raw-access flag. The later opens pass no flag of
  // their own and still get the patch instead of v1.
  ASSERT_NE(OpenDelta(kSectored, {.name = kName, .source = base, .dest = v1}, 2, kArchiveDeltaRead), 0u);
  // The comparison relies on MakePatch giving the same bytes for the same two versions as the
  // patch stored in the archive.
  const std::string patch = MakePatch(base, v1);
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  EXPECT_EQ(SFileGetFileSize(file.get()), static_cast<int64_t>(patch.size()));
  EXPECT_EQ(Load(0, kName), AsBytes(patch));
}

// ---- Damaged links ---------------------------------------------------------------------

TEST_F(DeltaChainTest, DamagedLinksAreRefused) {
  // The offsets below follow the patch's start: 16 bytes come before the "MD5_" chunk, whose own
  // head takes 8. The source digest then lies at 24 to 39 and the result digest at 40 to 55.
  const std::string patch = MakePatch(base, v1);
  std::string flipped = patch;
  flipped[patch.size() / 2] ^= 0x40;
  std::string wrongResult = patch;
  wrongResult[16 + 8 + 16] ^= 1;  // the first byte of "MD5_"'s result digest
  std::string sameDigests = patch;
  std::memcpy(sameDigests.data() + 16 + 8 + 16, sameDigests.data() + 16 + 8, 16);  // MD5 after := MD5 before
  const struct {
    const char* what;
    DeltaRecipe d1;
    // When false, d1 is the lowest link and there is nothing for it to patch.
    bool withBase;
    const char* message;  // on the error stack after the failed load
  } cases[] = {
      {"a patch byte changed", {.name = kName, .source = base, .dest = v1, .patch = flipped, .record = DeltaRecord(patch)},
       true, "PatchLevel - Read delta error 0 "},
      {"the base is missing", {.name = kName, .source = base, .dest = v1}, false, "OpenSrcFile - fail to open "},
      {"another base", {.name = kName, .source = base + "x", .dest = v1}, true, "OpenSrcFile - fail to open "},
      {"the result's MD5 differs", {.name = kName, .source = base, .dest = v1, .patch = wrongResult}, true,
       "PatchIntoBuffer - PatchLevel error"},
      {"one MD5 for source and result", {.name = kName, .source = base, .dest = v1, .patch = sameDigests}, true,
       "InitMd5s - the patch of data\\file.bin has one MD5 for source and result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    // The errors of the previous case must go, because two neighbouring cases expect the same
    // OpenSrcFile message and the second could pass on the first one's record.
    ClearErrors();
    if (c.withBase) {
      ASSERT_NE(OpenBase(kPlain), 0u);
    }
    ASSERT_NE(OpenDelta(kPlain, c.d1, 2), 0u);
    // An intact d2 lies on top, so the damage sits in the middle of the chain and has to fail a
    // read that starts one link above it.
    ASSERT_NE(OpenDelta(kPlain, {.name = kName, .source = v1, .dest = v2}, 3), 0u);
    EXPECT_EQ(LoadNewest(), "<not loaded>");
    EXPECT_TRUE(StackHoldsPrefix(c.message)) << NewestError();
  }
}

TEST_F(DeltaChainTest, AChainWithoutItsBaseStaysFailed) {
  ASSERT_NE(OpenDelta(kPlain, {.name = kName, .source = base, .dest = v1}, 2), 0u);
  // False switches repair on, so that the failed read below tries one and leaves the log line
  // checked at the end. It is switched off again afterwards.
  SFileDisableRepairOnDemand(false);
  HSFILERecord* opened = nullptr;
  // The open succeeds although the base is missing; the gap shows only when a read needs the
  // source.
  ASSERT_EQ(SFileOpenFileEx(0, kName, 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  char buffer[100];
  uint32_t got = 0;
  EXPECT_FALSE(file->Read(buffer, 0, sizeof(buffer), &got));
  EXPECT_FALSE(file->get()->repairable);
  // A base that turns up later does not help this handle: it stays failed.
  ASSERT_NE(OpenBase(kPlain), 0u);
  EXPECT_FALSE(file->Read(buffer, 0, sizeof(buffer), &got));
  EXPECT_FALSE(file->Repair());
  SFileDisableRepairOnDemand(true);
  // Messages still buffered have to reach the file before it is read.
  Tarnwick::Log::Flush(Tarnwick::Repair::kRepairLogClass);
  EXPECT_NE(FileTest::ReadFile(m_logs / "Logs/repair-on-demand.log")
                .find("Repair of data\\file.bin: failed due to incomplete patch chain.\n"),
            std::string::npos);
  // A new handle finds the base now.
  EXPECT_EQ(LoadNewest(), v1);
}

// ---- The metadata record ------------------------------------------------------------------

TEST_F(DeltaChainTest, MetadataRecordRefusals) {
  const std::string patch = MakePatch(base, v1);
  std::string noSize = DeltaRecord(patch);
  // Bytes 8 to 11 of the record hold the size of the patch, and bytes 4 to 7 the marker changed
  // below.
  std::memset(noSize.data() + 8, 0, 4);
  std::string badMarker = DeltaRecord(patch);
  // One less than the 0x80000000 of a good record. The message prints it as a signed number,
  // 2147483647, after the record's byte 2.
  const uint32_t notTheMarker = 0x7FFFFFFF;
  std::memcpy(badMarker.data() + 4, &notTheMarker, 4);
  const struct {
    const char* what;
    std::string record;
    std::vector<std::string> messages;
  } cases[] = {
      {"a delta size of 0", noSize, {"AdjustHandleBlockEntry - m_deltaSize is 0", "delta_open - error and close"}},
      {"the marker 0x7FFFFFFF", badMarker, {"ReadAndInitializeMetadata - meta corrupted 0 2147483647"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    ClearErrors();
    ASSERT_NE(OpenBase(kPlain), 0u);
    ASSERT_NE(OpenDelta(kPlain, {.name = kName, .source = base, .dest = v1, .patch = patch, .record = c.record}, 2), 0u);
    HSFILERecord* opened = nullptr;
    // The flag makes the open read the record, so the refusal appears here and not at the first
    // read.
    EXPECT_EQ(SFileOpenFileEx(0, kName, Digest{}, kFileReadMetadata, &opened, nullptr, -1), kOpenFailed);
    for (const std::string& message : c.messages) EXPECT_TRUE(ErrorStackHolds(message)) << message;
    // The ordinary load must fail as well. It must not fall back to the base's version, although
    // that archive is open and intact.
    EXPECT_EQ(LoadNewest(), "<not loaded>");
  }
}

TEST_F(DeltaChainTest, SizesTheFileCannotHoldSizeNothing) {
  const std::string patch = MakePatch(base, v1);
  std::string hugePatch = DeltaRecord(patch);
  // 256 bytes short of 4 GiB, near the top of what the record's 32-bit size field can hold.
  const uint32_t huge = 0xFFFFFF00;
  std::memcpy(hugePatch.data() + 8, &huge, 4);
  const struct {
    const char* what;
    DeltaRecipe d1;
  } cases[] = {
      {"a patched size of 3 GiB", {.name = kName, .source = base, .dest = v1, .patchedSize = 3ull << 30}},
      {"a patch of 4 GiB", {.name = kName, .source = base, .dest = v1, .patch = patch, .record = hugePatch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloseAll();
    ASSERT_NE(OpenBase(kPlain), 0u);
    ASSERT_NE(OpenDelta(kPlain, c.d1, 2), 0u);
    HSFILERecord* opened = nullptr;
    // Refusing the file at the open is as good as failing its first read, so the case ends here
    // when no handle comes back.
    if (SFileOpenFileEx(0, kName, 0, &opened) != kOpenedInArchive) continue;
    OpenFile file(opened);
    // Even a read this small must fail, since any part of the result needs the whole patch
    // applied.
    char buffer[4096];
    uint32_t got = 0;
    EXPECT_FALSE(file->Read(buffer, 0, sizeof(buffer), &got));
  }
}

// ---- Writing ------------------------------------------------------------------------------------

class DeltaWriteTest : public WrittenArchiveTest {};

TEST_F(DeltaWriteTest, WrittenDeltaFilesReadThroughTheirChain) {
  const std::string base = RandomText(50000, 5), next = Edit(base, 6);
  const uint64_t baseArchive = TryCreate("base.kvl", 0, nullptr);
  ASSERT_TRUE(AddFile(baseArchive, kName, AsBytes(base), kFlagCompressed));
  // The base is finished and closed once, then opened by path in each round of the loop.
  ASSERT_TRUE(Close(baseArchive));
  const std::string patch = MakePatch(base, next);
  for (const uint32_t flags : {kFlagDelta, kFlagDelta | kFlagCompressed}) {
    SCOPED_TRACE(flags);
    const uint64_t deltas = TryCreate("delta.kvl", 0, nullptr);
    HSFILERecord* created = nullptr;
    // The size announced is that of the patch being written, not of the file it produces.
    ASSERT_TRUE(SFileCreateFile(deltas, kName, static_cast<uint32_t>(patch.size()), flags, &created));
    // In pieces; the first holds "PTCH" and "MD5_".
    for (size_t at = 0; at < patch.size(); at += 20000)
      ASSERT_TRUE(SFileWriteFile(created, patch.data() + at, static_cast<uint32_t>(std::min<size_t>(20000, patch.size() - at))));
    EXPECT_TRUE(SFileCloseFile(created));
    ASSERT_TRUE(Close(deltas));

    OpenByPath("base.kvl", 0, 1);
    const uint64_t reopened = OpenByPath("delta.kvl", 0, 2);
    // The entry describes the patched result. Its size is 50000 + 1506 - 777 = 50729 bytes, and
    // its MD5 is that of `next`, though only the patch was written.
    const EntryView entry = Entry(reopened, kName);
    EXPECT_EQ(entry.fileSize, next.size());
    EXPECT_EQ(entry.md5, TestSupport::MD5Of(next));
    EXPECT_TRUE(entry.flags & kFlagDelta);
    EXPECT_EQ(entry.crc, 0u) << "a CRC-32 of the patch would not be the file's";
    EXPECT_EQ(Load(0, kName), AsBytes(next));
    // The record is at the entry's position, the patch behind it.
    EXPECT_EQ(TestSupport::ReadFile(Path("delta.kvl")).substr(entry.position, 28), DeltaRecord(patch));
    // The archives are let go before the file is removed, so the next round can create delta.kvl
    // anew with the other flags.
    m_open.clear();
    std::remove(Path("delta.kvl").c_str());
  }
}

TEST_F(DeltaWriteTest, AFirstWriteWithoutTheWholeHeaderFails) {
  const std::string patch = MakePatch("old contents", "new contents!");
  const uint64_t deltas = TryCreate("delta.kvl", 0, nullptr);
  HSFILERecord* created = nullptr;
  ASSERT_TRUE(SFileCreateFile(deltas, kName, static_cast<uint32_t>(patch.size()), kFlagDelta, &created));
  // "PTCH" and half of "MD5_".
  EXPECT_FALSE(SFileWriteFile(created, patch.data(), 16 + 20));
  EXPECT_TRUE(ErrorStackHolds("ProcessPatchHeader - the first write of data\\file.bin holds no PTCH and MD5_ chunks"));
  // The handle still has to be closed after the failed write. The result is not checked, as the
  // file was left incomplete.
  SFileCloseFile(created);
}

}  // namespace
