// The checksum layer: CRC-32 and MD5 of files read and written through it,
// the finish at the last byte, bridged and unbridged skips, and the
// signature check with its report, its retry of a whole-file read and its
// parked state.
#include "Karvel/Support/RecordOverBytes.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Layers/ChecksumLayer.h"

#include "Tarnwick/Util/Digest.h"

#include <gtest/gtest.h>

// The records of these suites are set up by hand and driven by the test
// alone, one step at a time, reaching past the calls that take the record's
// lock: the thread-safety analysis of that lock is off here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#pragma clang diagnostic ignored "-Wthread-safety-reference"
#endif

using namespace KarvelTest;
using namespace KarvelFixtures;
using System_Karvel::ChecksumData;

namespace {

constexpr int kChecksumStack = System_Karvel::kStackKarvel | System_Karvel::kStackChecksum;

class ChecksumLayerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    s_reports.clear();
  }

  static void Report(const char* name, const char* report) { s_reports.push_back(std::string(name) + ": " + report); }
  static inline std::vector<std::string> s_reports;
};

ArchiveRecipe OneFile(const Bytes& data, uint32_t flags = kFlagExists | kFlagCompressed | kFlagSectorChecksums) {
  ArchiveRecipe recipe;
  recipe.files.push_back(FileRecipe{.name = "Dir\\f.txt", .data = data, .flags = flags | kFlagExists});
  return recipe;
}

Tarnwick::Util::Digest<16> Md5(const Bytes& data) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, data.data(), static_cast<uint32_t>(data.size()));
  return digest;
}

uint32_t Crc(const Bytes& data) { return Tarnwick::Util::CRC32(data.data(), static_cast<uint32_t>(data.size()), 0); }

// Counts the finishes of a handle's checksum state.
struct FinishCounter {
  static inline int count = 0;
  static inline ChecksumData::FinishFunction original = nullptr;
  static bool Finish(ChecksumData* state, KvlHandleRecord* record) {
    ++count;
    return original(state, record);
  }
  static void Attach(HSFILERecord& file) {
    count = 0;
    original = file->checksum->finish;
    file->checksum->finish = &Finish;
  }
};

}  // namespace

// A file read front to back in pieces of any size is finished once, at the
// piece with its last byte: with attribute flags 0x5 its CRC and MD5 go into
// its block entry and the archive's; with 0x4 only the MD5.
TEST_F(ChecksumLayerTest, SequentialReadsFinishOnceAtTheLastByte) {
  const Bytes data = TextBytes(30000);
  for (uint32_t attributes : {0x5u, 0x4u, 0x1u}) {
    for (uint32_t piece : {1000u, 4096u, 7777u, 30000u}) {
      SCOPED_TRACE("attributes " + std::to_string(attributes) + ", pieces of " + std::to_string(piece));
      OpenArchive archive(Build(OneFile(data)), 4096);
      archive.record()->attributeFlags = attributes;
      HSFILERecord file = archive.Open("Dir\\f.txt", kChecksumStack);
      ASSERT_TRUE(file && file->checksum);
      FinishCounter::Attach(file);
      for (uint32_t at = 0; at < data.size(); at += piece) {
        ASSERT_EQ(ReadAt(file, at, piece), Slice(data, at, piece));
        EXPECT_EQ(FinishCounter::count, at + piece >= data.size() ? 1 : 0) << at;
      }
      // Bytes counted already change nothing.
      ReadAt(file, 0, 5000);
      EXPECT_EQ(FinishCounter::count, 1);
      const BLOCKENTRY& entry = archive.record()->blockEntries[archive.Placed("Dir\\f.txt").blockIndex];
      EXPECT_EQ(entry.crc, attributes & 1 ? Crc(data) : 0u);
      EXPECT_EQ(entry.md5, attributes & 4 ? Md5(data) : Tarnwick::Util::Digest<16>{});
      EXPECT_EQ(file->blockEntry.crc, entry.crc);
    }
  }
}

// Without attribute flags the layer only passes operations on.
TEST_F(ChecksumLayerTest, NoAttributesComputesNothing) {
  const Bytes data = TextBytes(5000);
  OpenArchive archive(Build(OneFile(data)), 4096);
  HSFILERecord file = archive.Open("Dir\\f.txt", kChecksumStack);
  ASSERT_TRUE(file && file->checksum);
  EXPECT_EQ(file->checksum->checksum, nullptr);
  EXPECT_EQ(ReadAt(file, 0, 5000), data);
  EXPECT_EQ(file->blockEntry.crc, 0u);
}

// A skip of at most 1024 bytes, or of at most a tenth of the file, is
// bridged by reading the gap; a wider one is not, and the file is then never
// finished through that handle.
TEST_F(ChecksumLayerTest, ForwardSkips) {
  struct Case {
    size_t size;
    uint32_t skip;
    bool finished;
  } cases[] = {{10000, 1000, true}, {100000, 5000, true}, {100000, 10000, true}, {100000, 20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " skipping " + std::to_string(c.skip));
    const Bytes data = TextBytes(c.size);
    OpenArchive archive(Build(OneFile(data)), 4096);
    archive.record()->attributeFlags = 0x5;
    HSFILERecord file = archive.Open("Dir\\f.txt", kChecksumStack);
    FinishCounter::Attach(file);
    ASSERT_EQ(ReadAt(file, 0, 100), Slice(data, 0, 100));
    ASSERT_EQ(ReadAt(file, 100 + c.skip, static_cast<uint32_t>(c.size)), Slice(data, 100 + c.skip, c.size));
    EXPECT_EQ(FinishCounter::count, c.finished ? 1 : 0);
    EXPECT_EQ(file->blockEntry.crc, c.finished ? Crc(data) : 0u);
  }
}

// Written bytes are checksummed as they go down; the finish records the
// written file's CRC and MD5. A written file gets the sums of the archive's
// checksum flags, whatever its old "(attributes)" held.
TEST_F(ChecksumLayerTest, WritesAreChecksummed) {
  const Bytes data = TextBytes(9000);
  OpenArchive archive(Build(OneFile(TextBytes(10))), 4096, System_SFile::kArchiveWritable);
  archive.record()->attributeFlags = 0;
  archive.record()->checksumFlags = 0x5;
  BLOCKENTRY entry{};
  entry.position = archive.size() - archive.built().archiveStart;
  entry.fileSize = data.size();
  const uint32_t index = static_cast<uint32_t>(archive.record()->blockEntries.size());
  archive.record()->blockEntries.push_back(entry);
  HSFILERecord file = archive.OpenEntry("new", entry, index, kChecksumStack, System_Karvel::kOpenWrite);
  ASSERT_TRUE(file);
  for (uint32_t at = 0; at < data.size(); at += 4000)
    ASSERT_TRUE(file.Write(data.data() + at, at, std::min<uint32_t>(4000, static_cast<uint32_t>(data.size()) - at)));
  const BLOCKENTRY& recorded = archive.record()->blockEntries[index];
  EXPECT_EQ(recorded.crc, Crc(data));
  EXPECT_EQ(recorded.md5, Md5(data));
}

namespace {

// An archive whose one file is registered for a signature check.
struct Signed {
  Signed(const Bytes& data, const Bytes& stored, void (*callback)(const char*, const char*)) {
    ArchiveRecipe recipe = OneFile(stored, 0);  // stored plain: nothing else checks it
    archive = std::make_unique<OpenArchive>(Build(recipe), 4096);
    auto& globals = System_KVLGlobals::GetKarvelGlobals();
    globals.signatureCheckMode = 1;
    globals.signatureErrorCallback = callback;
    index = archive->Placed("Dir\\f.txt").blockIndex;
    archive->record()->blockEntries[index].md5Check = true;
    archive->record()->signatureHashes.AddEntry("DIR\\F.TXT", Md5(data));
  }
  HSFILERecord Open() {
    BLOCKENTRY entry = archive->record()->blockEntries[index];
    return archive->OpenEntry("Dir\\f.txt", entry, index, kChecksumStack);
  }
  bool Checked() const { return archive->record()->blockEntries[index].md5Check; }

  std::unique_ptr<OpenArchive> archive;
  uint32_t index = 0;
};

}  // namespace

// In the signature-check mode a file that matches its registered MD5 reads
// clean; a flipped byte fails the read of the last byte and reports the
// computed digest, the size, the streaming state and the archive. A file
// read in one piece fails once without a report (the reader may retry).
TEST_F(ChecksumLayerTest, SignatureCheckCatchesAFlippedByte) {
  const Bytes data = TextBytes(20000);
  {
    Signed clean(data, data, &Report);
    HSFILERecord file = clean.Open();
    EXPECT_EQ(ReadAt(file, 0, 12000), Slice(data, 0, 12000));
    bool ok = false;
    EXPECT_EQ(ReadAt(file, 12000, 8000, &ok), Slice(data, 12000, 8000));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(s_reports.empty());
    EXPECT_FALSE(clean.Checked());  // checked once: the flag is cleared
  }
  Bytes damaged = data;
  damaged[15000] ^= 0x04;
  {
    Signed bad(data, damaged, &Report);
    HSFILERecord file = bad.Open();
    bool ok = true;
    ReadAt(file, 0, 20000, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(s_reports.empty());
    EXPECT_TRUE(bad.Checked());
    EXPECT_EQ(file->checksum->position, 0u);  // started again

    EXPECT_EQ(ReadAt(file, 0, 10000, &ok), Slice(damaged, 0, 10000));
    ReadAt(file, 10000, 10000, &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(s_reports.size(), 1u);
    std::string digest;
    for (uint8_t byte : Md5(damaged).bytes) digest += Tarnwick::String::QuickFormat<3>("%02X", byte).c_str();
    EXPECT_EQ(s_reports[0], "Dir\\f.txt: " + digest + " 20000 0\nharness.kvl\n");
    EXPECT_FALSE(bad.Checked());
  }
}

// A signature check that a close leaves halfway is parked in the archive and
// taken up by the next open of the file, which finishes and verifies it.
TEST_F(ChecksumLayerTest, HalfCheckedFilesAreParked) {
  const Bytes data = TextBytes(20000);
  Bytes damaged = data;
  damaged[500] ^= 0x10;  // in the half the first handle reads
  for (bool sound : {true, false}) {
    SCOPED_TRACE(sound ? "sound" : "damaged");
    s_reports.clear();
    Signed file(data, sound ? data : damaged, &Report);
    {
      HSFILERecord first = file.Open();
      EXPECT_EQ(ReadAt(first, 0, 10000).size(), 10000u);
    }
    ASSERT_EQ(file.archive->record()->parkedChecksums.size(), 1u);
    EXPECT_EQ(file.archive->record()->parkedChecksums[0].position, 10000u);
    HSFILERecord second = file.Open();
    EXPECT_TRUE(file.archive->record()->parkedChecksums.empty());
    EXPECT_EQ(second->checksum->position, 10000u);
    bool ok = !sound;
    ReadAt(second, 10000, 10000, &ok);
    EXPECT_EQ(ok, sound);
    EXPECT_EQ(s_reports.size(), sound ? 0u : 1u);
    EXPECT_FALSE(file.Checked());
  }
}
