// The cache layer over an in-memory file, with a probe between the two that
// shows every request the cache sends down.
#include "Packages/Karvel/Layers/CacheLayer.h"

#include "Karvel/Layers/LayerProbe.h"

#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace System_Karvel;
using namespace KarvelTest;

namespace {

constexpr int64_t kMiB = 0x100000;

class CacheLayerTest : public ::testing::Test {
 protected:
  // A cached file holding `bytes`.
  void Open(const std::vector<uint8_t>& bytes) {
    m_model = bytes;
    Fill(m_buffer, bytes);
    m_file = HSFILERecord(OpenRecord(m_stack.top(), &m_buffer));
    ASSERT_TRUE(m_file);
    m_probe.calls.clear();
  }

  CacheData* State() { return m_file->cache; }

  std::vector<uint8_t> Read(int64_t offset, uint32_t count) {
    std::vector<uint8_t> out(count);
    uint32_t read = 0;
    EXPECT_TRUE(m_file.Read(out.data(), offset, count, &read));
    out.resize(read);
    return out;
  }

  void Write(int64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(m_file.Write(bytes.data(), offset, static_cast<uint32_t>(bytes.size())));
    if (m_model.size() < offset + bytes.size()) m_model.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), m_model.begin() + offset);
  }

  std::vector<uint8_t> Expected(int64_t offset, uint32_t count) const {
    const int64_t end = std::min<int64_t>(offset + count, m_model.size());
    return std::vector<uint8_t>(m_model.begin() + offset, m_model.begin() + end);
  }

  std::vector<uint8_t> Below() const { return std::vector<uint8_t>(m_buffer.begin(), m_buffer.end()); }

  Probe m_probe;
  MemoryBuffer m_buffer;
  TestStack m_stack{&s_memorystack, &kProbeLayer, &s_cachestack};
  HSFILERecord m_file;
  std::vector<uint8_t> m_model;
};

}  // namespace

TEST_F(CacheLayerTest, ReadEndingAtTheSizeGoesStraightDown) {
  Open(Pattern(3 * kMiB + 10));
  EXPECT_EQ(Read(0, 3 * kMiB + 10), m_model);
  const auto reads = m_probe.Of(&Kvlsystem::read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].offset, 0);
  EXPECT_EQ(reads[0].count, 3 * kMiB + 10);
  EXPECT_EQ(State()->buffer, nullptr);  // the cache stayed empty
}

TEST_F(CacheLayerTest, SmallWriteLoadsAZeroedBlockAndFlushesUpToTheSize) {
  Open({});
  Write(5, Pattern(100));
  EXPECT_EQ(m_file.GetFileSize(), 105);
  EXPECT_TRUE(m_probe.Of(&Kvlsystem::read).empty());  // nothing below to load
  EXPECT_TRUE(m_probe.Of(&Kvlsystem::write).empty());
  EXPECT_TRUE(m_file.Flush());
  const auto writes = m_probe.Of(&Kvlsystem::write);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, 0);
  EXPECT_EQ(writes[0].count, 105);
  EXPECT_EQ(Below(), m_model);
  EXPECT_EQ(m_model[0], 0);
}

TEST_F(CacheLayerTest, FifthBlockEvictsTheLeastRecentlyUsed) {
  Open(Pattern(5 * kMiB));
  for (int64_t block = 0; block < 5; ++block) EXPECT_EQ(Read(block * kMiB, 1), Expected(block * kMiB, 1));
  EXPECT_EQ(m_probe.Of(&Kvlsystem::read).size(), 5u);
  // Blocks 1 to 4 are still cached; block 0 is loaded again.
  for (int64_t block = 1; block < 5; ++block) EXPECT_EQ(Read(block * kMiB + 7, 3), Expected(block * kMiB + 7, 3));
  EXPECT_EQ(m_probe.Of(&Kvlsystem::read).size(), 5u);
  EXPECT_EQ(Read(9, 1), Expected(9, 1));
  EXPECT_EQ(m_probe.Of(&Kvlsystem::read).size(), 6u);
}

TEST_F(CacheLayerTest, ReadsOutsideTheFileAreRangeErrors) {
  Open(Pattern(1000));
  uint8_t byte;
  uint32_t read = 7;
  ASSERT_TRUE(m_file.Read(&byte, 1000, 1, &read));
  EXPECT_EQ(read, 0u);
  Tarnwick::File::SetLastError(0);
  EXPECT_FALSE(m_file.Read(&byte, 1001, 1, &read));
  EXPECT_EQ(Tarnwick::File::GetLastError(), 10);
  EXPECT_STREQ(LastErrorText(), "IOAlignUnit::Read - Range Error");
  EXPECT_EQ(Tarnwick::File::GetLastErrorStack()->category, Tarnwick::Debug::kCategoryFileLayer);
}

// A read that goes to the layer below sees what was written into the cache.
TEST_F(CacheLayerTest, DirectReadsSeeDirtyBlocks) {
  Open(Pattern(5 * kMiB));
  Write(kMiB + 5, Pattern(100, 7));  // block 1 dirty
  Write(5 * kMiB - 20, Pattern(50, 9));  // block 4 dirty, the file grows by 30
  // Head from block 0, whole blocks 1-3 straight down, the rest to the end
  // straight down: both dirty blocks lie in what is read from below.
  EXPECT_EQ(Read(10, 5 * kMiB + 30), Expected(10, 5 * kMiB + 30));
  EXPECT_EQ(Read(0, static_cast<uint32_t>(m_model.size())), m_model);
}

TEST_F(CacheLayerTest, WholeBlocksGoStraightDownAndReplaceCachedCopies) {
  Open(Pattern(6 * kMiB));
  Write(2 * kMiB + 1, Pattern(10, 3));  // block 2 cached and dirty
  m_probe.calls.clear();
  Write(kMiB, Pattern(3 * kMiB, 4));  // blocks 1-3 in one request
  auto writes = m_probe.Of(&Kvlsystem::write);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].offset, kMiB);
  EXPECT_EQ(writes[0].count, 3 * kMiB);
  EXPECT_TRUE(m_file.Flush());
  EXPECT_EQ(m_probe.Of(&Kvlsystem::write).size(), 1u);  // the dirty copy was dropped, not written
  EXPECT_EQ(Below(), m_model);
}

TEST_F(CacheLayerTest, ShrinkingKeepsTheLastBlockUpToTheNewSize) {
  Open(Pattern(3 * kMiB));
  Write(kMiB + 10, Pattern(100, 5));
  Write(2 * kMiB + 10, Pattern(100, 6));
  ASSERT_TRUE(m_file.SetFileSize(kMiB + 50));
  ASSERT_TRUE(m_file.SetFileSize(kMiB + 200));
  m_model.resize(kMiB + 50);
  m_model.resize(kMiB + 200);
  EXPECT_EQ(Read(0, 2 * kMiB), m_model);
  ASSERT_TRUE(m_file.Flush());
  EXPECT_EQ(Below(), m_model);
}

// A failed write below is not forgotten: the bytes never reached the file,
// so flush and close report it; and a close still closes what lies below.
TEST_F(CacheLayerTest, FailedWriteFailsFlushAndClose) {
  Open(Pattern(4 * kMiB));
  m_probe.failWrites = true;
  EXPECT_FALSE(m_file.Write(Pattern(2 * kMiB).data(), kMiB, 2 * kMiB));
  EXPECT_EQ(m_file.GetFileSize(), 4 * kMiB);
  m_probe.failWrites = false;
  EXPECT_FALSE(m_file.Flush());
  KvlParams close;
  close.operation = &Kvlsystem::close;
  EXPECT_FALSE(CallStack(m_file.get(), &close));
  EXPECT_EQ(m_probe.closes, 1);
  m_file->stack = nullptr;  // closed by hand
}

TEST_F(CacheLayerTest, FailedWriteBackStillClosesBelow) {
  Open(Pattern(1000));
  Write(3, Pattern(10, 2));
  m_probe.failWrites = true;
  EXPECT_FALSE(m_file.Flush());
  EXPECT_TRUE(State()->entries[0].dirty);  // kept for a later try
  m_file.Release();
  EXPECT_EQ(m_probe.closes, 1);
}

TEST_F(CacheLayerTest, AbandonDropsCachedData) {
  Open(Pattern(1000));
  Write(3, Pattern(10, 2));
  EXPECT_FALSE(Call(m_file.get(), &Kvlsystem::abandon));  // nothing below implements it
  EXPECT_EQ(State()->buffer, nullptr);
  EXPECT_TRUE(m_file.Flush());
  EXPECT_TRUE(m_probe.Of(&Kvlsystem::write).empty());
}

// Random reads, writes, resizes and flushes against a plain byte vector.
TEST_F(CacheLayerTest, AgreesWithAPlainFile) {
  Open(Pattern(2 * kMiB + 333));
  std::mt19937 random(42);
  auto pick = [&](int64_t limit) { return static_cast<int64_t>(random() % (limit + 1)); };
  for (int step = 0; step < 400; ++step) {
    const int64_t size = static_cast<int64_t>(m_model.size());
    switch (random() % 10) {
      case 0: case 1: case 2: case 3: {
        const int64_t offset = pick(size);
        const uint32_t count = static_cast<uint32_t>(random() % 3 == 0 ? pick(3 * kMiB) : pick(5000));
        ASSERT_EQ(Read(offset, count), Expected(offset, count)) << step;
        break;
      }
      case 4: case 5: case 6: case 7: {
        const int64_t offset = pick(std::min<int64_t>(size + 3000, 7 * kMiB));
        const size_t count = random() % 3 == 0 ? pick(3 * kMiB) : pick(5000);
        if (offset > size) m_model.resize(offset);  // the gap reads as zero
        Write(offset, Pattern(count, step));
        break;
      }
      case 8: {
        const int64_t newSize = pick(std::min<int64_t>(size + kMiB, 7 * kMiB));
        ASSERT_TRUE(m_file.SetFileSize(newSize));
        m_model.resize(newSize);
        break;
      }
      case 9:
        ASSERT_TRUE(m_file.Flush());
        ASSERT_EQ(Below(), m_model) << step;
        break;
    }
    ASSERT_EQ(m_file.GetFileSize(), static_cast<int64_t>(m_model.size())) << step;
  }
  m_file.Release();
  EXPECT_EQ(Below(), m_model);
}
