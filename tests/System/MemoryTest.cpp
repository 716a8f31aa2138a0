/*
 * Checks the heap calls, the STL allocators built on them and the diagnostic printer through their
 * visible results. Each test frees the blocks it obtains, and ASSERT_NE ends a test before a null
 * block would be dereferenced.
 */
#include "Tarnwick/Memory.h"

#include "System/Memory/Diagnostics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Memory = Tarnwick::Memory;

TEST(MemoryHeap, ZeroFillFlagGivesZeroedBlock) {
  auto* p = static_cast<unsigned char*>(Memory::Allocate(100, Memory::kZeroFill));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
  Memory::Free(p);

  void* q = Memory::Allocate(100, 0);
  ASSERT_NE(q, nullptr);
  Memory::Free(q, 100);
}

TEST(MemoryHeap, CallocRefusesProductsBeyond32Bits) {
  // 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits, so a null result shows the
  // product is not truncated.
  EXPECT_EQ(twkcalloc(0x10000, 0x10000), nullptr);
  EXPECT_EQ(twkcalloc(UINT32_MAX, 2), nullptr);
  void* ok = twkcalloc(16, 16);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(ok)[255], 0);
  twkfree(ok);
}

TEST(MemoryHeap, NullBlocksAreIgnoredAndValloc) {
  Memory::Free(nullptr);
  twkfree(nullptr);
  EXPECT_EQ(twkvalloc(4096), nullptr);
  EXPECT_EQ(Memory::GetBlockSize(nullptr), 0u);
  EXPECT_TRUE(Memory::ValidateRange(nullptr, 0));
  EXPECT_GT(Memory::GetPhysicalMemory(), 0);
}

TEST(MemoryHeap, ReallocateKeepsContents) {
  auto* p = static_cast<char*>(Memory::Allocate(4));
  ASSERT_NE(p, nullptr);
  // Four characters include the terminator, which EXPECT_STREQ relies on after the block has grown
  // to 1 MiB.
  std::copy_n("abc", 4, p);
  p = static_cast<char*>(Memory::Reallocate(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  Memory::Free(p);
}

TEST(MemoryAllocSTL, BacksStandardContainers) {
  std::basic_string<char, std::char_traits<char>, Memory::AllocSTL<char>> s(1000, 'x');
  s += "tail";
  EXPECT_EQ(s.size(), 1004u);
  std::vector<int, Memory::AllocSTL_raw<int>> v(1000, 7);
  EXPECT_EQ(v[999], 7);
  Memory::AllocSTL<int> a;
  // SIZE_MAX ints cannot be expressed as a byte count in size_t, so allocate must throw.
  EXPECT_THROW((void)a.allocate(SIZE_MAX), std::bad_array_new_length);
}

TEST(MemoryDiagnostics, MemDiagWritesTheFormattedTextToStandardError) {
  testing::internal::CaptureStderr();
  System_Memory::MemDiag("leak of %d bytes at %s\n", 64, "Heap.cpp");
  // Of 5000 characters only the first 4095 are expected, with no newline added.
  System_Memory::MemDiag("%s", std::string(5000, 'x').c_str());
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "leak of 64 bytes at Heap.cpp\n" + std::string(4095, 'x'));
}
