// Symbols: names of the test's own functions through the image files and
// the demangler, the cache's segments and end markers, the Mach-O readers
// over files built byte by byte, and the ELF reader over a real image.
#include "Crash/MachOFixture.h"
#include "Support/Files.h"
#include "System/Debug/Symbols/Demangler.h"
#include "System/Debug/Symbols/ImageFormats.h"
#include "System/Debug/Symbols/Images.h"
#include "System/Debug/Symbols/SymbolCache.h"
#include "System/Debug/Symbols/SymbolText.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/Lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

namespace Debug = Tarnwick::Debug;
namespace Crawl = System_StackCrawl;
using CrashTests::BuildFat;
using CrashTests::BuildMachO;
using CrashTests::MachOImage;

namespace SymbolsTest {
// Kept out of line so that it has an address and a symbol entry of its own. The tests below
// compare against its mangled name, _ZN11SymbolsTest11NamedTargetEi, so renaming the namespace or
// the function, or changing the parameter type, breaks those strings.
[[gnu::noinline]] int NamedTarget(int value) { return value * 3 + 1; }
}  // namespace SymbolsTest

namespace {

// The address where the function runs, not the one stored in the file. Every reader's result must
// be relocated to this value before it compares equal.
uint64_t TargetAddress() { return reinterpret_cast<uint64_t>(&SymbolsTest::NamedTarget); }

TEST(Symbols, AnAddressIsNamedDemangledWithItsOffset) {
  char name[1024];
  // Starts at 99 so that the 5 expected below can only have been written by the call.
  uint32_t offset = 99, extra = 7;
  // Starts non-empty, so the check for "" shows that the call empties the buffer rather than
  // leaving it alone.
  char module[64] = "x";
  Debug::GetSymbol(TargetAddress() + 5, name, sizeof name, &offset, module, sizeof module, &extra);
  EXPECT_STREQ(name, "SymbolsTest::NamedTarget(int)");
  EXPECT_EQ(offset, 5u);
  EXPECT_STREQ(module, "");  // never filled

  Debug::SFunctionSymbolInfo info;
  Debug::GetFunctionSymbolInfo(info, TargetAddress(), 0);
  EXPECT_STREQ(info.name.c_str(), "SymbolsTest::NamedTarget(int)");
  EXPECT_EQ(info.offset, 0u);
  // The same info still holds the name from the call before, so this also shows that
  // kTraceNoSymbols clears an old name.
  Debug::GetFunctionSymbolInfo(info, TargetAddress(), Debug::kTraceNoSymbols);
  EXPECT_TRUE(info.name.empty());

  // The raw name and the symbol's start, for callers with a demangler of
  // their own.
  uint64_t start = 0;
  // Three bytes into the function, the start comes back without the 3. The last argument is the
  // longest wait for the symbol lock, in milliseconds.
  ASSERT_TRUE(Debug::FindSymbol(TargetAddress() + 3, name, sizeof name, &start, 5000));
  EXPECT_STREQ(name, "_ZN11SymbolsTest11NamedTargetEi");
  EXPECT_EQ(start, TargetAddress());
  // An address in no image has no name, and no lookup fails loudly.
  Debug::GetSymbol(8, name, sizeof name, &offset, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "");
  // A null buffer of size 0 and null outputs must be accepted; returning at all is the whole
  // check.
  Debug::GetSymbol(TargetAddress(), nullptr, 0, nullptr, nullptr, 0, nullptr);
}

TEST(Symbols, WithoutADemanglerNamesStayMangledAndItIsTriedAgain) {
  {
    // No name demangled before, and no demangler.
    Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
    // Names cached by earlier tests would hide that the demangler is gone, so the lookups below
    // must start from an empty cache. The lock ends with this block because GetSymbol takes the
    // same mutex itself.
    Crawl::FreeCachedSymbolTable();
    Crawl::SetDemanglerPath("/nonexistent/c++filt");
  }
  char name[1024];
  // The second pass shows that a failed start leaves lookups working and the name still mangled.
  for (int i = 0; i < 2; ++i) {
    Debug::GetSymbol(TargetAddress(), name, sizeof name, nullptr, nullptr, 0, nullptr);
    EXPECT_STREQ(name, "_ZN11SymbolsTest11NamedTargetEi");
    // Taken only after the lookup and released at the end of each pass, before the next GetSymbol
    // needs it.
    Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
    EXPECT_FALSE(Crawl::DemanglerRunning());
  }
  {
    Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
    // Null goes back to the default demangler. The cache is not freed here, so the mangled name
    // given out above must not stick to the address.
    Crawl::SetDemanglerPath(nullptr);
  }
  Debug::GetSymbol(TargetAddress(), name, sizeof name, nullptr, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "SymbolsTest::NamedTarget(int)");
  Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
  EXPECT_TRUE(Crawl::DemanglerRunning());
  // Ends the helper process that the lookup above started, with the lock still held.
  Crawl::StopDemangler();
}

TEST(Symbols, ALockHeldForGoodIsWaitedForOnceOnly) {
  // Hand-over between the threads: 0 at the start, 1 once the holder has the mutex, 2 when it may
  // let go. Waiting for 1 makes sure that the first lookup meets a held lock.
  std::atomic<int> stage{0};
  std::thread holder([&] {
    Tarnwick::Lock::MutexEnter(Crawl::s_getSymbolMutex);
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    Tarnwick::Lock::MutexLeave(Crawl::s_getSymbolMutex);
  });
  while (stage.load() != 1) std::this_thread::yield();
  char name[256];
  uint64_t start = 0;
  // The 50 milliseconds run out here. This one time-out is what turns the following lookups into
  // mere tries.
  EXPECT_FALSE(Debug::FindSymbol(TargetAddress(), name, sizeof name, &start, 50));
  // The next lookups only try: a minute's time-out is not waited out.
  EXPECT_FALSE(Debug::FindSymbol(TargetAddress(), name, sizeof name, &start, 60'000));
  Debug::GetSymbol(TargetAddress(), name, sizeof name, nullptr, nullptr, 0, nullptr);
  EXPECT_STREQ(name, "");
  stage.store(2);
  // Joined before the next lookup, since that one may still only try the lock and would fail if
  // the holder had not released it yet.
  holder.join();
  // Free again: lookups wait and succeed as before.
  EXPECT_TRUE(Debug::FindSymbol(TargetAddress(), name, sizeof name, &start, 60'000));
  EXPECT_TRUE(Debug::FindSymbol(TargetAddress(), name, sizeof name, &start, 60'000));
}

TEST(Symbols, CachedTextsSplitIntoNameAndOffset) {
  // In "operator+ + 3" the '+' at index 8 belongs to the name and the one at index 10 splits, so
  // the last '+' decides. In "ab+ 7" it stands at index 2, the first place that counts, and the
  // space before a '+' is not required.
  const struct {
    const char* text;
    const char* name;
    uint32_t offset;
  } cases[] = {
      {"name + 12", "name", 12}, {"ab+ 7", "ab", 7},
      {"a+5", "a+5", 99},  // a '+' before index 2 does not count
      {"plain", "plain", 99},    {"operator+ + 3", "operator+", 3},
  };
  for (const auto& c : cases) {
    char text[64];
    // Copied to a writable buffer because the split shortens the text in place.
    std::strcpy(text, c.text);
    // Texts without an offset expect 99 back: the split must leave the caller's value untouched
    // then.
    uint32_t offset = 99;
    Crawl::SplitSymbolOffset(text, &offset);
    EXPECT_STREQ(text, c.name) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
}

TEST(Symbols, AnImageFileTooSmallOrMissingGivesNoSymbols) {
  TestSupport::TempDir folder;
  TestSupport::WriteFile(folder / "small", std::string(100, 'x'));
  Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
  EXPECT_FALSE(Crawl::CacheSymbolsFromImage(0x1000, (folder / "small").c_str(), "LOAD0", 7, 3));
  EXPECT_FALSE(Crawl::CacheSymbolsFromImage(0x1000, (folder / "missing").c_str(), "LOAD0", 7, 3));
  // Much larger than the small file, but its bytes begin neither a Mach-O nor an ELF file, so the
  // content has to be refused.
  TestSupport::WriteFile(folder / "noise", std::string(8192, '\x5a'));
  EXPECT_FALSE(Crawl::CacheSymbolsFromImage(0x1000, (folder / "noise").c_str(), "LOAD0", 7, 3));
}

// ---- Mach-O ------------------------------------------------------------------------

struct Found {
  std::vector<std::pair<uint64_t, std::string>> symbols;
  // The last address inside the segment, not the one after it; stays 0 when no reader sets it.
  uint64_t end = 0;
};

// Runs the two steps a caller needs: GetMachHeader finds the slice for the processor, then the
// symbols are read from that slice's offset with only its bytes available. When the first step
// refuses, the second is not run and the result stays empty. An empty result can also be a
// success, so tests that care pass `ok`.
Found Read(const std::vector<uint8_t>& file, uint64_t start, const char* segment, int32_t cpu = 7, int32_t sub = 3,
           bool* ok = nullptr) {
  Found found;
  size_t offset = 0, available = 0;
  bool read = Crawl::GetMachHeader(file.data(), file.size(), cpu, sub, offset, available) &&
              Crawl::CacheSymbolsWithMachHeader(
                  file.data() + offset, available, start, segment, cpu, sub,
                  [](void* context, uint64_t address, const char* name, size_t length) {
                    // The name is copied by its length, without relying on a terminator. The
                    // lambda captures nothing, so the result travels through the context pointer.
                    static_cast<Found*>(context)->symbols.emplace_back(address, std::string(name, length));
                  },
                  &found, &found.end);
  if (ok) *ok = read;
  return found;
}

MachOImage Sample(bool bigEndian) {
  MachOImage image;
  image.bigEndian = bigEndian;
  // Name, address and size. __TEXT covers 0x1000 to 0x2FFF, which puts _before at 0x0800 and _data
  // at 0x3100 outside it on either side.
  image.segments = {{"__PAGEZERO", 0, 0x1000}, {"__TEXT", 0x1000, 0x2000}, {"__DATA", 0x3000, 0x1000}};
  // Only the first three should be reported for __TEXT; each of the others is left out for a
  // different reason.
  image.symbols = {
      {"_main", 0x0F, 0x1100},       // defined in a section, external
      {"_helper", 0x0E, 0x1200},     // defined in a section
      {"_stab", 0x24, 0x1300},       // a function stab
      {"_undefined", 0x01, 0x1400},  // undefined: not a function here
      {"", 0x0F, 0x1500},            // no name
      {"_data", 0x0F, 0x3100},       // in another segment
      {"_before", 0x0F, 0x0800},     // before the segment
  };
  return image;
}

TEST(MachO, ThinFilesInEitherByteOrder) {
  for (bool big : {false, true}) {
    const auto file = BuildMachO(Sample(big));
    bool ok = false;
    // A symbol's address becomes its value less the segment's address plus the load address:
    // 0x1100 - 0x1000 + 0x50000 = 0x50100 for _main.
    const Found found = Read(file, 0x50000, "__TEXT", 7, 3, &ok);
    ASSERT_TRUE(ok) << big;
    // Relocated to where the segment is loaded.
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0x50100, "_main"}, {0x50200, "_helper"}, {0x50300, "_stab"}};
    EXPECT_EQ(found.symbols, expected) << big;
    // The end is inclusive: 0x50000 + 0x2000 - 1 = 0x51FFF.
    EXPECT_EQ(found.end, 0x50000u + 0x2000 - 1);
  }
}

TEST(MachO, FatFilesSelectTheSliceOfTheProcessor) {
  MachOImage other = Sample(false);
  other.cpuType = 18;
  other.cpuSubtype = 0;
  // A single symbol of its own, so that both its name and the count tell which slice was read.
  other.symbols = {{"_powerpc", 0x0F, 0x1100}};
  for (bool big : {false, true}) {
    // Both slices stay little-endian while the flag changes, so the order of the fat header is
    // handled apart from that of the slices.
    const auto fat = BuildFat({{18, 0, BuildMachO(other)}, {7, 3, BuildMachO(Sample(false))}}, big);
    EXPECT_EQ(Read(fat, 0x1000, "__TEXT").symbols.size(), 3u) << big;
    const Found powerpc = Read(fat, 0x1000, "__TEXT", 18, 0);
    ASSERT_EQ(powerpc.symbols.size(), 1u);
    EXPECT_EQ(powerpc.symbols[0].second, "_powerpc");
    bool ok = true;
    // The type matches but the subtype does not, and a near match must not be taken.
    Read(fat, 0x1000, "__TEXT", 7, 4, &ok);
    EXPECT_FALSE(ok) << "no slice of that subtype";
  }
}

TEST(MachO, WhatMakesAFileUnusable) {
  // Read overwrites this on every call, so each check below sees the verdict of the call just
  // before it.
  bool ok = true;
  // Another processor.
  Read(BuildMachO(Sample(false)), 0x1000, "__TEXT", 18, 3, &ok);
  EXPECT_FALSE(ok);
  // No such segment.
  Read(BuildMachO(Sample(false)), 0x1000, "__LINKEDIT", 7, 3, &ok);
  EXPECT_FALSE(ok);
  // No load command at all.
  MachOImage empty;
  // With no segments and no symbol table the file is a bare header.
  empty.withSymtab = false;
  Read(BuildMachO(empty), 0x1000, "__TEXT", 7, 3, &ok);
  EXPECT_FALSE(ok);
  // Not a Mach-O file.
  const std::vector<uint8_t> noise(4096, 0x77);
  size_t offset = 0, available = 0;
  EXPECT_FALSE(Crawl::GetMachHeader(noise.data(), noise.size(), 7, 3, offset, available));
  // Without a symbol table: the segment's end alone, and no failure.
  MachOImage bare = Sample(false);
  bare.withSymtab = false;
  const Found none = Read(BuildMachO(bare), 0x1000, "__TEXT", 7, 3, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.symbols.empty());
  EXPECT_EQ(none.end, 0x1000u + 0x2000 - 1);
}

TEST(MachO, TheLastSegmentOfANameCounts) {
  MachOImage image = Sample(false);
  // The later __TEXT replaces the first as the base, covering 0x8000 to 0x8FFF. The sample's own
  // symbols now lie outside it, and only _late remains, at 0x8010 - 0x8000 + 0x1000 = 0x1010.
  image.segments.push_back({"__TEXT", 0x8000, 0x1000});
  image.symbols.push_back({"_late", 0x0F, 0x8010});
  const Found found = Read(BuildMachO(image), 0x1000, "__TEXT");
  ASSERT_EQ(found.symbols.size(), 1u);
  EXPECT_EQ(found.symbols[0], (std::pair<uint64_t, std::string>{0x1010, "_late"}));
}

TEST(MachO, CutFilesAreReadSafely) {
  const auto file = BuildMachO(Sample(false));
  // The sizes fall on edges: nothing, less than the 4-byte magic number, one byte short of the
  // 28-byte header of a 32-bit file, exactly that header, and then cuts further in. The built file
  // must be at least 300 bytes long.
  for (size_t size : {0, 3, 27, 28, 60, 200, 300}) {
    // Each cut gets a buffer of its own, so a read past the end leaves the allocation instead of
    // landing in the rest of the file.
    std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
    bool ok = true;
    Read(cut, 0x1000, "__TEXT", 7, 3, &ok);  // must not read past the data
  }
}

// ---- The cache ------------------------------------------------------------------------

TEST(SymbolCache, SegmentsEndInMarkersSoNoImageBorrowsAnothersName) {
  Tarnwick::Lock::ScopedMutex lock(Crawl::s_getSymbolMutex);
  // The cache is shared by the whole process; names left by other tests could answer the lookups
  // that must find nothing.
  Crawl::FreeCachedSymbolTable();
  MachOImage first = Sample(false);
  const auto firstFile = BuildMachO(first);
  // Loaded at 0x100000, the segment ends at 0x101FFF, with _main at 0x100100, _helper at 0x100200
  // and _stab at 0x100300.
  ASSERT_TRUE(Crawl::CacheSymbolsFromData(firstFile.data(), firstFile.size(), 0x100000, "__TEXT", 7, 3));
  const Crawl::Function* found = Crawl::FindCachedFunction(0x100250);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "_helper");
  char text[64];
  // The text form carries the offset in decimal: 0x100250 - 0x100200 = 0x50, which is 80.
  // SplitSymbolOffset takes this form apart again.
  ASSERT_TRUE(Crawl::GetCachedSymbol(0x100250, text, sizeof text));
  EXPECT_STREQ(text, "_helper + 80");
  // Before the first symbol, and past the segment's end: nothing.
  EXPECT_EQ(Crawl::FindCachedFunction(0x100050), nullptr);
  // _stab is the nearest symbol below this address, and only the end marker keeps it from being
  // the answer.
  EXPECT_EQ(Crawl::FindCachedFunction(0x102500), nullptr);

  // Another image placed after it names its own addresses once cached.
  MachOImage second;
  second.segments = {{"__TEXT", 0x1000, 0x1000}};
  second.symbols = {{"_second", 0x0F, 0x1000}};
  const auto secondFile = BuildMachO(second);
  // Asked before the second image is cached, so the first image's marker must answer with nothing,
  // not with _stab.
  EXPECT_EQ(Crawl::FindCachedFunction(0x103010), nullptr);
  ASSERT_TRUE(Crawl::CacheSymbolsFromData(secondFile.data(), secondFile.size(), 0x103000, "__TEXT", 7, 3));
  found = Crawl::FindCachedFunction(0x103010);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "_second");
  // The first image's entries must still be found after another segment has been added.
  found = Crawl::FindCachedFunction(0x100350);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "_stab");
  // Names longer than a pool block are refused.
  EXPECT_EQ(Crawl::InternSymbolName(std::string(70'000, 'n').c_str(), 70'000), nullptr);
  Crawl::FreeCachedSymbolTable();
  // The count includes no leftover markers either.
  EXPECT_EQ(Crawl::CachedEntryCount(), 0u);
}

// ---- ELF ----------------------------------------------------------------------------------

std::vector<uint8_t> ReadWhole(const char* path) {
  const std::string bytes = TestSupport::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(Elf, TheProgramsOwnSymbolTableNamesItsFunctions) {
  const char* program = Crawl::MainProgramPath();
  // The test reads its own executable from disk, so that file must keep its symbol table.
  const std::vector<uint8_t> file = ReadWhole(program);
  // Also what the cut sizes further down rely on, the largest being 4096.
  ASSERT_GT(file.size(), 4096u);
  EXPECT_EQ(Crawl::ElfMachine(file.data(), file.size()), Crawl::kElfMachineX86_64);
  Crawl::LoadedImage image{};
  Crawl::ImageSegment segment{};
  // Gives the load segment's index and its start in this process, which the reader needs to
  // relocate the file's addresses.
  ASSERT_TRUE(Crawl::FindImageSegment(TargetAddress(), image, segment));
  EXPECT_STREQ(image.path, program);
  struct Search {
    uint64_t address = 0;
    size_t count = 0;
  } search;
  uint64_t end = 0;
  ASSERT_TRUE(Crawl::ReadElfFunctions(
      file.data(), file.size(), Crawl::kElfMachineX86_64, segment.index, segment.start,
      [](void* context, uint64_t address, const char* name, size_t length) {
        auto* s = static_cast<Search*>(context);
        ++s->count;
        if (std::string(name, length) == "_ZN11SymbolsTest11NamedTargetEi") s->address = address;
      },
      &search, &end));
  // The file's symbol, relocated, must land exactly on the address the running program uses.
  EXPECT_EQ(search.address, TargetAddress());
  EXPECT_GT(search.count, 100u);
  EXPECT_EQ(end, segment.start + segment.size - 1);
  EXPECT_EQ(Debug::FindSymbolAddress(program, "_ZN11SymbolsTest11NamedTargetEi"), TargetAddress());
  // An unknown name gives 0, not an error.
  EXPECT_EQ(Debug::FindSymbolAddress(program, "no_such_symbol_here"), 0u);

  // Another machine, a load segment that is not there, a cut file.
  EXPECT_FALSE(Crawl::ReadElfFunctions(
      file.data(), file.size(), 3, segment.index, segment.start, [](void*, uint64_t, const char*, size_t) {}, nullptr,
      &end));
  EXPECT_FALSE(Crawl::ReadElfFunctions(
      file.data(), file.size(), Crawl::kElfMachineX86_64, 1000, 0, [](void*, uint64_t, const char*, size_t) {}, nullptr,
      &end));
  // The buffer stays whole and only the stated size shrinks. The verdicts are not checked; each
  // call just has to return.
  for (size_t size : {0, 16, 64, 200, 4096}) {
    Crawl::ReadElfFunctions(
        file.data(), size, Crawl::kElfMachineX86_64, segment.index, segment.start,
        [](void*, uint64_t, const char*, size_t) {}, nullptr, &end);
  }
  // 0x7f is the first byte of the ELF magic number, but "ELF" does not follow it, so one matching
  // byte must not be enough.
  const std::vector<uint8_t> noise(4096, 0x7f);
  EXPECT_EQ(Crawl::ElfMachine(noise.data(), noise.size()), -1);
}

TEST(Images, TheLoadedImagesWithTheirBuildIds) {
  struct Seen {
    bool main = false;
    bool libc = false;
    uint32_t count = 0;
  } seen;
  Debug::EnumerateImages(
      [](const Debug::ImageInfo& image, void* context) {
        auto* s = static_cast<Seen*>(context);
        // Indexes must count up from 0 without gaps, in the order of the calls.
        if (image.index != s->count++) ADD_FAILURE() << "index " << image.index;
        if (std::string(image.path) == Crawl::MainProgramPath()) {
          // The program itself must come first, and it has to be linked with a 20-byte build id
          // for this to hold.
          s->main = image.index == 0 && image.buildIdLength == 20 && image.codeEnd > image.base;
        }
        if (std::string(image.path).find("libc.so") != std::string::npos) s->libc = true;
        return true;
      },
      &seen);
  EXPECT_TRUE(seen.main);
  EXPECT_TRUE(seen.libc);
  Debug::ImageInfo image{};
  ASSERT_TRUE(Debug::FindImage(TargetAddress(), image));
  EXPECT_STREQ(image.path, Crawl::MainProgramPath());
  EXPECT_FALSE(Debug::FindImage(8, image));
  EXPECT_EQ(Crawl::SegmentIndex(Crawl::SegmentName(7)), 7);
  // Segment names here stand for an index, and a Mach-O name carries none.
  EXPECT_EQ(Crawl::SegmentIndex("__TEXT"), -1);
}

}  // namespace
