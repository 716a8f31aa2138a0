// The archive I/O stack: which layers each set of stack flags puts on, the
// compaction of the slot columns, and the cache of built stacks.
#include "Karvel/Layers/LayerProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace System_Karvel;
using namespace KarvelTest;

namespace {

// The layers of a stack from the bottom up, each by its own bit (the bits it
// adds to the layer below; the null and align layers add none).
std::vector<uint32_t> OwnBits(const Kvlsystem* top) {
  std::vector<const Kvlsystem*> layers;
  for (const Kvlsystem* layer = top; layer; layer = layer->lower) layers.insert(layers.begin(), layer);
  std::vector<uint32_t> bits;
  uint32_t below = 0;
  for (const Kvlsystem* layer : layers) {
    bits.push_back(layer->bits & ~below);
    below = layer->bits;
  }
  return bits;
}

struct StackCase {
  int flags;
  std::vector<uint32_t> layers;  // own bits, bottom first
  const char* who;
};

const StackCase kStacks[] = {
    {0x1, {0, kLayerBase, kLayerUserData}, "plain files ahead of time"},
    {0x8001, {0, kLayerBase}, "plain file without user data"},
    {0x8002, {0, kLayerKarvel}, "the (user data) pseudo-file"},
    {0x0, {0, kLayerUserData}, "no bottom layer"},
    {0x2, {0, kLayerKarvel, kLayerUserData}, "a file in an archive"},
    {0x2 | 0x10 | 0x8 | 0x200,
     {0, kLayerKarvel, kLayerUserData, kLayerChecksum, kLayerMetadata, kLayerLock},
     "an archive file with checksum, metadata and lock"},
    {0x8402 | 0x8, {0, kLayerKarvel, kLayerDelta, kLayerChecksum}, "after a delta file's metadata"},
    {0xC1, {0, kLayerBase, kLayerUserData, 0}, "plain file, no system cache (align)"},
    {0x1 | 0x10 | 0x100 | 0xC0,
     {0, kLayerBase, kLayerUserData, 0, kLayerVerify, kLayerCache, kLayerLock},
     "plain file with every option"},
    {0x1 | 0x10, {0, kLayerBase, kLayerUserData, kLayerLock}, "created plain file with lock"},
    {0x4000, {0, kLayerUserData, kLayerMD5Verify}, "an MD5-verification handle"},
    {0x4, {0, kLayerMemory, kLayerUserData}, "an in-memory file"},
    {0x2 | 0x8 | 0x10 | 0x400,
     {0, kLayerKarvel, kLayerUserData, kLayerDelta, kLayerChecksum, kLayerLock},
     "a compressor handle"},
    {0x100, {0, kLayerUserData, kLayerVerify, kLayerCache}, "verify alone"},
    {0x7, {0, kLayerKarvel, kLayerUserData}, "karvel wins the bottom"},
    {0x5, {0, kLayerMemory, kLayerUserData}, "memory before base"},
};

}  // namespace

TEST(KarvelIOStack, FlagsChooseTheLayers) {
  for (const StackCase& c : kStacks) {
    Kvlsystem* top = FindIOStackManager(c.flags);
    ASSERT_NE(top, nullptr) << c.who;
    EXPECT_EQ(OwnBits(top), c.layers) << c.who;
  }
}

TEST(KarvelIOStack, TopBitsAccumulate) {
  EXPECT_EQ(FindIOStackManager(0x1)->bits, 0x8001u);
  EXPECT_EQ(FindIOStackManager(0x8002)->bits, 0x2u);
  EXPECT_EQ(FindIOStackManager(0x100)->bits, 0x8180u);
}

TEST(KarvelIOStack, TopHoldsTheUppermostImplementationOfEverySlot) {
  Kvlsystem* plain = FindIOStackManager(0x1);
  EXPECT_EQ(plain->open, s_basestack.open);
  EXPECT_EQ(plain->read, s_userdatastack.read);
  EXPECT_EQ(plain->lower->read, s_basestack.read);
  EXPECT_EQ(plain->lower->abandon, nullptr);  // the null layer's entry moved up

  Kvlsystem* memory = FindIOStackManager(0x4);
  EXPECT_EQ(memory->open, s_memorystack.open);  // userdata has no open
  EXPECT_EQ(memory->read, s_userdatastack.read);
  EXPECT_EQ(memory->lower->read, s_memorystack.read);
  EXPECT_EQ(memory->getphysicalspan, s_nullstack.getphysicalspan);
  EXPECT_EQ(memory->lower->getphysicalspan, nullptr);

  // Verify has no read: cache_read's call below reaches userdata_read, then
  // the null layer.
  Kvlsystem* verify = FindIOStackManager(0x100);
  EXPECT_EQ(verify->read, s_cachestack.read);
  EXPECT_EQ(verify->lower->read, s_userdatastack.read);
  EXPECT_EQ(verify->lower->lower->read, s_nullstack.read);
  EXPECT_EQ(verify->lower->lower->lower->read, nullptr);
  EXPECT_EQ(verify->write, s_cachestack.write);
}

// After every push each column holds its implementations at the top, in
// stack order, with nulls only below the last one; the last one is the null
// layer's, which never passes down.
TEST(KarvelIOStack, ColumnsStayCompactForEveryFlagCombination) {
  const int flagBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400, 0x4000, 0x8000};
  const int combinations = 1 << std::size(flagBits);
  for (int mask = 0; mask < combinations; ++mask) {
    int flags = 0;
    for (size_t i = 0; i < std::size(flagBits); ++i)
      if (mask & (1 << i)) flags |= flagBits[i];
    Kvlsystem top = s_nullstack;
    ASSERT_TRUE(InitStack(top, flags));
    for (Slot slot : kSlots) {
      bool seenNull = false;
      for (const Kvlsystem* layer = &top; layer; layer = layer->lower) {
        if (!(layer->*slot)) {
          seenNull = true;
        } else {
          EXPECT_FALSE(seenNull) << std::hex << flags;
        }
      }
      // Exactly one null-layer function per column, at the end.
      int nulls = 0;
      for (const Kvlsystem* layer = &top; layer; layer = layer->lower)
        if (layer->*slot == s_nullstack.*slot) ++nulls;
      EXPECT_EQ(nulls, 1) << std::hex << flags;
    }
    ClearStack(top);
    EXPECT_EQ(top.lower, nullptr);
  }
}

TEST(KarvelIOStack, AlignLayerChangesNothingButTheKey) {
  Kvlsystem* plain = FindIOStackManager(0);
  Kvlsystem* aligned = FindIOStackManager(0x40);
  EXPECT_NE(plain, aligned);
  for (Slot slot : kSlots) EXPECT_EQ(plain->*slot, aligned->*slot);
  EXPECT_EQ(plain->bits, aligned->bits);

  Kvlsystem* keyed = FindIOStackManager(0xC1);
  Kvlsystem* unkeyed = FindIOStackManager(0x41);
  EXPECT_NE(keyed, unkeyed);
  EXPECT_EQ(OwnBits(keyed), OwnBits(unkeyed));
  for (Slot slot : kSlots) EXPECT_EQ(keyed->*slot, unkeyed->*slot);
}

TEST(KarvelIOStack, OperationNoLayerImplementsFails) {
  // Flags 0: the null and user-data layers only.
  EXPECT_EQ(OpenRecord(FindIOStackManager(0)), nullptr);

  // A span no layer maps stays as it was, and succeeds.
  HSFILERecord file(OpenRecord(FindIOStackManager(0x4)));
  ASSERT_TRUE(file);
  int64_t offset = 123;
  int length = 456;
  EXPECT_TRUE(file.GetPhysicalAddressSpan(&offset, &length, true));
  EXPECT_EQ(offset, 123);
  EXPECT_EQ(length, 456);
  // Nothing below the memory layer reloads.
  EXPECT_FALSE(Call(file.get(), &Kvlsystem::reload));
}

TEST(KarvelIOStack, StacksAreBuiltOnceAndShared) {
  EXPECT_EQ(FindIOStackManager(0x2 | 0x10), FindIOStackManager(0x2 | 0x10));
  EXPECT_NE(FindIOStackManager(0x2 | 0x10), FindIOStackManager(0x2));
}

// Threads that ask for the same new flags together all get one stack that
// works.
TEST(KarvelIOStack, ConcurrentFirstUseYieldsOneStack) {
  constexpr int kThreads = 8;
  constexpr int kFlags = 0x4 | 0x10 | 0x2000;  // 0x2000 selects no layer: a key nobody else uses
  std::atomic<int> ready{0};
  std::vector<Kvlsystem*> found(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      found[i] = FindIOStackManager(kFlags);
    });
  }
  for (auto& t : threads) t.join();
  for (Kvlsystem* top : found) EXPECT_EQ(top, found[0]);
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(OwnBits(found[0]), (std::vector<uint32_t>{0, kLayerMemory, kLayerUserData, kLayerLock}));

  HSFILERecord file(OpenRecord(found[0]));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file.Write("abc", 0, 3));
  EXPECT_EQ(file.GetFileSize(), 32768);
}
