// The MD5-block layer: the reads it makes for each shape of request, the
// chunks it checks, what a mismatch leaves on the error stack with the base
// error handler, the MD5 lists it writes, and the opens it refuses.
#include "Karvel/Support/RecordOverBytes.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Layers/MD5VerifyLayer.h"

#include "Tarnwick/Karvel/SFile.h"

#include "Tarnwick/Util/Digest.h"

#include <gtest/gtest.h>

using namespace KarvelTest;
using namespace KarvelFixtures;
using System_Karvel::MD5VerifyData;

namespace {

constexpr uint32_t kChunk = 4096;

using MD5VerifyTest = EngineTest;

// One plain file of `data` in a version-3 archive with MD5 chunks of 4096.
ArchiveRecipe PlainFile(const Bytes& data) {
  ArchiveRecipe recipe;
  recipe.version = 3;
  recipe.md5ChunkSize = kChunk;
  recipe.files.push_back(FileRecipe{.name = "f", .data = data, .flags = kFlagExists});
  return recipe;
}

struct Read {
  int64_t offset;
  int32_t count;
  friend bool operator==(const Read&, const Read&) = default;
};

std::vector<Read> ReadsOf(const Probe& probe, int64_t base) {
  std::vector<Read> out;
  for (const auto& call : probe.Of(&Kvlsystem::read)) out.push_back({call.offset - base, call.count});
  return out;
}

std::vector<std::string> ErrorTexts() {
  std::vector<std::string> out;
  for (const auto* record = Tarnwick::File::GetLastErrorStack(); record; record = record->next)
    out.push_back(record->text ? record->text : "");
  return out;
}

Tarnwick::Util::Digest<16> Md5(const uint8_t* data, uint32_t length) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, data, length);
  return digest;
}

}  // namespace

// With B = 4096 and S = 10000 the list has 3 entries at 10000 to 10047, the
// last over 1808 bytes; each shape of read reads every byte once and checks
// the chunks it touches.
TEST_F(MD5VerifyTest, ReadsOfEachShape) {
  const Bytes data = RandomBytes(10000);
  OpenArchive archive(Build(PlainFile(data)), 4096);
  const PlacedFile& placed = archive.Placed("f");
  ASSERT_EQ(placed.stored.md5List.size(), 48u);
  EXPECT_EQ(0, std::memcmp(placed.stored.md5List.data() + 32, Md5(data.data() + 8192, 1808).bytes, 16));
  const int64_t base = static_cast<int64_t>(placed.block.position);

  struct Case {
    const char* label;
    int64_t offset;
    uint32_t count;
    std::vector<Read> reads;  // data reads, then the list's
  } cases[] = {
      {"4000 to 4199: head and tail chunks", 4000, 200, {{0, 4000}, {4000, 200}, {4200, 3992}, {10000, 48}}},
      {"9000 to 9999: the short last chunk", 9000, 1000, {{8192, 1808}, {10000, 48}}},
      {"the whole file", 0, 10000, {{0, 10000}, {10000, 48}}},
      {"one whole chunk", 4096, 4096, {{4096, 4096}, {10000, 48}}},
      {"chunks 1 and 2 to the end", 4096, 5904, {{4096, 5904}, {10000, 48}}},
      {"inside chunk 0", 10, 20, {{0, 4096}, {10000, 48}}},
      {"from inside chunk 0 to the end", 100, 9900, {{0, 100}, {100, 9900}, {10000, 48}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HSFILERecord file = archive.Open("f");  // each open loads the list anew
    ASSERT_TRUE(file);
    Probe probe;
    bool ok = false;
    EXPECT_EQ(ReadAt(file, c.offset, c.count, &ok), Slice(data, c.offset, c.count));
    EXPECT_TRUE(ok) << LastErrorText();
    EXPECT_EQ(ReadsOf(probe, base), c.reads);
  }
}

// A flipped byte fails the read. With the base handler (repair on demand
// switched off) each of three attempts is refused and recorded, then the
// read's failure; the next read loads the list again.
TEST_F(MD5VerifyTest, AFlippedByteFailsWithThreeAttempts) {
  SFileDisableRepairOnDemand(true);
  const Bytes data = RandomBytes(10000);
  ArchiveRecipe recipe = PlainFile(data);
  const BuiltArchive clean = Build(recipe);
  const uint64_t at = clean.archiveStart + clean.Find("f")->block.position + 5000;
  recipe.patchFile = [at](Bytes& file) { file[at] ^= 0x01; };
  OpenArchive archive(Build(recipe), 4096);
  const int64_t base = static_cast<int64_t>(archive.Placed("f").block.position);
  HSFILERecord file = archive.Open("f");

  bool ok = true;
  EXPECT_EQ(ReadAt(file, 0, 100, &ok), Slice(data, 0, 100));  // chunk 0 is sound
  EXPECT_TRUE(ok);
  ClearErrorStack();
  Probe probe;
  ReadAt(file, 4500, 1000, &ok);
  EXPECT_FALSE(ok);
  const std::string refusal = "'HandleMD5BlockError' error handler disabled for 'harness.kvl # f'.";
  const std::vector<std::string> expected = {
      "karvel_read - fail to repair offset 4500 amount 1000",
      "'HandleReadKVLFileError' error handler disabled for 'harness.kvl # f'.",
      "'HandleNonStreamableFileError' error handler disabled for 'harness.kvl # f'.",
      "ReadData - PerformRead error 4500 1000",
      "ValidateRead - InitializeMD5Buffer fail 1 4500",
      "ValidateBlock - ValidateBlock fail 1 4096 3 0",
      refusal,
      "ValidateBlock - ValidateBlock fail 1 4096 2 0",
      refusal,
      "ValidateBlock - ValidateBlock fail 1 4096 1 0",
      refusal,
  };
  EXPECT_EQ(ErrorTexts(), expected);
  EXPECT_EQ(ReadsOf(probe, base), (std::vector<Read>{{4096, 4096}}));  // the list was loaded already

  probe.calls.clear();
  ReadAt(file, 4500, 1000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadsOf(probe, base), (std::vector<Read>{{4096, 4096}, {10000, 48}}));  // dropped, read again
}

// A request that reaches past the stored bytes has no entry to check it and
// fails; so does a list that cannot be read.
TEST_F(MD5VerifyTest, ReadsPastTheDataFail) {
  const Bytes data = RandomBytes(10000);
  ArchiveRecipe recipe = PlainFile(data);
  recipe.files[0].patchBlock = [](BlockEntry& b) { b.fileSize += 100; };  // clipped to the stored size
  OpenArchive archive(Build(recipe), 4096);
  HSFILERecord file = archive.Open("f");
  bool ok = false;
  EXPECT_EQ(ReadAt(file, 9990, 50, &ok), Slice(data, 9990, 10));
  EXPECT_TRUE(ok);

  KvlHandleRecord* verification = static_cast<System_Karvel::IOHandler*>(file->ioHandler)->lower.get();
  ASSERT_NE(verification, nullptr);
  ASSERT_NE(verification->md5, nullptr);
  HSFILERecord direct(verification);
  const int64_t base = static_cast<int64_t>(archive.Placed("f").block.position);
  Bytes out(64);
  ClearErrorStack();
  EXPECT_FALSE(direct.Read(out.data(), base + 9990, 20));
  EXPECT_TRUE(ErrorStackHas("ValidateRead - InitializeMD5Buffer fail -1 9990"));
  EXPECT_FALSE(direct.Read(out.data(), base - 1, 1));
}

// The verification handle is refused when its state cannot be made: a chunk
// size that is not positive, or a list too large for one buffer.
TEST_F(MD5VerifyTest, OpenFailsWithoutAState) {
  BLOCKENTRY entry{};
  entry.storedSize = 10000;
  KvlHandleRecord* record = nullptr;
  for (int chunk : {0, -4096}) {
    EXPECT_FALSE(System_Karvel::OpenMD5VerificationHandle(&entry, chunk, 0, &record)) << chunk;
    EXPECT_EQ(record, nullptr);
  }
  entry.storedSize = uint64_t{1} << 40;
  EXPECT_FALSE(System_Karvel::OpenMD5VerificationHandle(&entry, 1, 0, &record));
  EXPECT_TRUE(ErrorStackHas("md5verify_open - fail to set up MD5 state 1 1099511627776"));

  entry.storedSize = 0;
  entry.fileSize = 10000;  // a file being written: its size counts
  ASSERT_TRUE(System_Karvel::OpenMD5VerificationHandle(&entry, 4096, 4, &record));
  HSFILERecord holder(record);
  EXPECT_EQ(record->md5->blockCount, 3u);
  EXPECT_EQ(record->md5->md5List.Count(), 48u);  // sized at once for writing
}

namespace {

// A file being written into a writable archive at a known place, with its
// MD5-verification handle below it.
struct WrittenFile {
  explicit WrittenFile(OpenArchive& archive, uint64_t fileSize) {
    entry.position = archive.size() - archive.built().archiveStart;
    entry.fileSize = fileSize;
    entry.flags = 0;
    blockIndex = static_cast<uint32_t>(archive.record()->blockEntries.size());
    archive.record()->blockEntries.push_back(entry);
    file = archive.OpenEntry("new", entry, blockIndex, System_Karvel::kStackKarvel, System_Karvel::kOpenWrite);
  }
  BLOCKENTRY entry{};
  uint32_t blockIndex = 0;
  HSFILERecord file;
};

}  // namespace

// 100 bytes at 0 and then 100 at 100 hash chunk 0 over 100 and then 200
// bytes, reading back and checking the first 100 before the second; the
// close writes one entry behind the 200 bytes. The result reads back
// through a reader's verification.
TEST_F(MD5VerifyTest, WritesKeepTheListAndCloseWritesIt) {
  const Bytes data = RandomBytes(200);
  OpenArchive archive(Build(PlainFile(RandomBytes(10))), 4096, System_SFile::kArchiveWritable);
  WrittenFile written(archive, 200);
  ASSERT_TRUE(written.file);
  const int64_t base = static_cast<int64_t>(written.entry.position);
  KvlHandleRecord* verification = static_cast<System_Karvel::IOHandler*>(written.file->ioHandler)->lower.get();
  MD5VerifyData* state = verification->md5;
  ASSERT_TRUE(state && state->writing);
  {
    Probe probe;
    ASSERT_TRUE(written.file.Write(data.data(), 0, 100));
    EXPECT_EQ(0, std::memcmp(state->md5List.Data(), Md5(data.data(), 100).bytes, 16));
    EXPECT_TRUE(ReadsOf(probe, base).empty());
    ASSERT_TRUE(written.file.Write(data.data() + 100, 100, 100));
    EXPECT_EQ(0, std::memcmp(state->md5List.Data(), Md5(data.data(), 200).bytes, 16));
    EXPECT_EQ(ReadsOf(probe, base), (std::vector<Read>{{0, 100}}));
    probe.calls.clear();
    written.file.Release();
    const auto writes = probe.Of(&Kvlsystem::write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset - base, 200);
    EXPECT_EQ(writes[0].count, 16);
  }
  const uint8_t* stored = archive.bytes() + archive.built().archiveStart + base;
  EXPECT_EQ(0, std::memcmp(stored, data.data(), 200));
  EXPECT_EQ(0, std::memcmp(stored + 200, Md5(data.data(), 200).bytes, 16));

  BLOCKENTRY entry = archive.record()->GetBlockEntry(written.blockIndex);
  EXPECT_EQ(entry.storedSize, 200u);
  EXPECT_TRUE(entry.flags & kFlagExists);
  HSFILERecord reader = archive.OpenEntry("new", entry, written.blockIndex);
  bool ok = false;
  EXPECT_EQ(ReadAt(reader, 0, 200, &ok), data);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadAt(reader, 150, 20, &ok), Slice(data, 150, 20));
}

// An entry of 16 zero bytes is "not known": refused for a reader, accepted
// while writing. A write that starts past what has been written fills the
// gap with zeros that get their entries too.
TEST_F(MD5VerifyTest, UnknownEntriesAndGaps) {
  const Bytes data = RandomBytes(10000);
  ArchiveRecipe recipe = PlainFile(data);
  const BuiltArchive clean = Build(recipe);
  const uint64_t listAt = clean.archiveStart + clean.Find("f")->block.position + 10000;
  recipe.patchFile = [listAt](Bytes& file) { std::memset(file.data() + listAt + 16, 0, 16); };
  {
    OpenArchive archive(Build(recipe), 4096);
    HSFILERecord file = archive.Open("f");
    bool ok = true;
    ReadAt(file, 4096, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadAt(file, 0, 10, &ok), Slice(data, 0, 10));
  }

  OpenArchive archive(Build(PlainFile(RandomBytes(10))), 4096, System_SFile::kArchiveWritable);
  WrittenFile written(archive, 9000);
  ASSERT_TRUE(written.file);
  // Only the bytes from 5000 on are written; the writer is told to start
  // there, and the layer zero-fills the 5000 bytes before.
  auto* handler = static_cast<System_Karvel::KarvelReadWriteHandler*>(written.file->ioHandler);
  handler->bytesWritten = 5000;
  written.file->position = 5000;
  const Bytes tail = RandomBytes(4000, 9);
  ASSERT_TRUE(written.file.Write(tail.data(), 5000, 4000));
  written.file.Release();

  Bytes expected(5000, 0);
  expected.insert(expected.end(), tail.begin(), tail.end());
  const BLOCKENTRY entry = archive.record()->GetBlockEntry(written.blockIndex);
  HSFILERecord reader = archive.OpenEntry("new", entry, written.blockIndex);
  bool ok = false;
  EXPECT_EQ(ReadAt(reader, 0, 9000, &ok), expected);
  EXPECT_TRUE(ok) << LastErrorText();
  EXPECT_EQ(ReadAt(reader, 4000, 200, &ok), Slice(expected, 4000, 200));
}

// The span of a range is widened to whole chunks, never past the data.
TEST_F(MD5VerifyTest, SpansWidenToChunks) {
  MD5VerifyData state;
  ASSERT_TRUE(state.Initialize(4096, 10000, false));
  struct Case {
    int64_t offset;
    int32_t length, spanOffset, spanLength;
  } cases[] = {{4000, 200, 0, 8192}, {9000, 500, 8192, 1808}, {0, 10000, 0, 10000}, {4096, 1, 4096, 4096}};
  for (const Case& c : cases) {
    int64_t offset = c.offset;
    int32_t length = c.length;
    state.AlignPhysicalSpan(offset, length);
    EXPECT_EQ(offset, c.spanOffset);
    EXPECT_EQ(length, c.spanLength);
  }
}
