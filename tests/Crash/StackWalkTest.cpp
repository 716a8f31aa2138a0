// The stack walkers: the quick walk, the `StackTrace` forms and the walk of
// every thread on live stacks, and the table-driven back-tracer's rows over
// simulated memory.
#include "System/Debug/Stack/Backtrace.h"
#include "Support/Waiting.h"
#include "Tarnwick/Debug/StackWalk.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/Memory.h"
#include "exceptions/Threads.h"

#include "Crash/SanitizerLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace Debug = Tarnwick::Debug;
namespace Crawl = System_StackCrawl;

// Calls `walk(addresses, count, 0)` with rbp set to `fp`, as if the caller's
// frame chain led there.
extern "C" bool CallWithFramePointer(uint64_t fp, bool (*walk)(uint64_t*, uint32_t&, int32_t), uint64_t* addresses,
                                     uint32_t* count);
asm(R"(
  .text
  .globl CallWithFramePointer
  .type CallWithFramePointer, @function
CallWithFramePointer:
  push %rbp
  mov %rdi, %rbp
  mov %rsi, %rax
  mov %rdx, %rdi
  mov %rcx, %rsi
  xor %edx, %edx
  call *%rax
  pop %rbp
  ret
  .size CallWithFramePointer, .-CallWithFramePointer
)");

namespace {

// The function whose code holds the address.
std::string FunctionAt(uint64_t address) {
  char name[1024];
  uint64_t start = 0;
  return Debug::FindSymbol(address, name, sizeof name, &start, 5000) ? name : "";
}

struct QuickWalk {
  uint64_t addresses[16];
  uint32_t count = 16;
  bool result = false;
};

[[gnu::noinline]] void WalkLevel3(QuickWalk& walk) {
  walk.result = Debug::QuickStackWalk(walk.addresses, walk.count, 1);
  asm volatile("" ::: "memory");
}
[[gnu::noinline]] void WalkLevel2(QuickWalk& walk) {
  WalkLevel3(walk);
  asm volatile("" ::: "memory");
}
[[gnu::noinline]] void WalkLevel1(QuickWalk& walk) {
  WalkLevel2(walk);
  asm volatile("" ::: "memory");
}

TEST(StackWalk, QuickWalkStartsAtTheCallersCaller) {
  QuickWalk walk;
  WalkLevel1(walk);
  ASSERT_TRUE(walk.result);
  ASSERT_GE(walk.count, 2u);
  EXPECT_NE(FunctionAt(walk.addresses[0]).find("WalkLevel2"), std::string::npos) << FunctionAt(walk.addresses[0]);
  EXPECT_NE(FunctionAt(walk.addresses[1]).find("WalkLevel1"), std::string::npos);
}

TEST(StackWalk, QuickWalkEndsAtTheChainsEndAndFailsOnUnreadableFrames) {
  uint64_t addresses[16];
  // A chain that ends below 4096: one address (the return into the caller).
  uint32_t count = 16;
  EXPECT_TRUE(CallWithFramePointer(0x800, Debug::QuickStackWalk, addresses, &count));
  EXPECT_EQ(count, 1u);
  // A chain into unmapped memory: false, the count as it was.
  count = 16;
  EXPECT_FALSE(CallWithFramePointer(0x10000, Debug::QuickStackWalk, addresses, &count));
  EXPECT_EQ(count, 16u);
}

// A forged frame chain in memory of the test's own.
struct ForgedChain {
  std::vector<uint64_t> words;
  // `links` frames, each 16 bytes above the last; frame i returns to 0x1000 + i.
  explicit ForgedChain(size_t links) : words(2 * links + 2, 0) {
    for (size_t i = 0; i < links; ++i) {
      words[2 * i] = i + 1 < links ? Address(i + 1) : 0;
      words[2 * i + 1] = 0x1000 + i;
    }
  }
  uint64_t Address(size_t frame) const { return reinterpret_cast<uint64_t>(&words[2 * frame]); }
  Debug::SContext Context() const {
    Debug::SContext context{};
    context.pc = 0xABC;
    context.fp = Address(0);
    context.sp = Address(0) - 8;
    context.thread = 77;
    return context;
  }
};

TEST(StackWalk, AContextsFirstFrameIsItsOwnInstruction) {
  const ForgedChain chain(5);
  const Debug::SContext context = chain.Context();
  Debug::SStackTraceThreadInfo info{};
  Debug::SFunctionFrameInfo frames[16];
  ASSERT_EQ(Debug::StackTrace(info, frames, 16, &context, 0, Debug::kTraceNoSymbols), 5u);
  EXPECT_EQ(info.thread, 77u);
  EXPECT_EQ(frames[0].pc, 0xABCu);  // no skip drops the faulting instruction
  EXPECT_EQ(frames[0].frame, chain.Address(0));
  EXPECT_EQ(frames[0].stack, context.sp);
  EXPECT_EQ(frames[1].pc, 0x1000u);
  EXPECT_EQ(frames[1].stack, chain.Address(0) + 8);
  EXPECT_EQ(frames[4].pc, 0x1003u);
  // Skips drop exactly the frames asked for.
  Debug::SThreadStackTrace trace;
  EXPECT_EQ(Debug::StackTrace(trace, &context, 2, 0), 3u);
  EXPECT_EQ(trace.frames[0].pc, 0x1001u);
  uint64_t addresses[4];
  EXPECT_EQ(Debug::StackTrace(info, addresses, 4, &context, 0, 0), 4u);
  EXPECT_EQ(addresses[3], 0x1002u);
}

TEST(StackWalk, WalksEndAtAChainThatDoesNotRiseAndAt256Steps) {
  ForgedChain chain(5);
  chain.words[2 * 2] = chain.Address(1);  // frame 2 points back down
  const Debug::SContext looped = chain.Context();
  Debug::SStackTraceThreadInfo info{};
  Debug::SFunctionFrameInfo frames[16];
  EXPECT_EQ(Debug::StackTrace(info, frames, 16, &looped, 0, 0), 3u);

  const ForgedChain deep(300);
  const Debug::SContext context = deep.Context();
  std::vector<Debug::SFunctionFrameInfo> many(400);
  EXPECT_EQ(Debug::StackTrace(info, many.data(), 400, &context, 0, 0), 256u);
  // The 50-frame form never holds more.
  Debug::SThreadStackTrace trace;
  EXPECT_EQ(Debug::StackTrace(trace, &context, 0, 0), 50u);

  // A chain into unmapped memory ends after the first frame, without a fault.
  Debug::SContext wild = context;
  wild.fp = 0x10000;
  EXPECT_EQ(Debug::StackTrace(info, frames, 16, &wild, 0, 0), 1u);
}

[[gnu::noinline]] uint32_t TraceHere(Debug::SFunctionInfo* records, uint32_t capacity, const Debug::SContext* context) {
  const uint32_t stored = Debug::StackTrace(records, capacity, context, 0, 0);
  asm volatile("" ::: "memory");
  return stored;
}

TEST(StackWalk, WithoutAContextTheCallingThreadIsWalkedFromItsCaller) {
  static Debug::SFunctionInfo records[8];
  Debug::SContext none{};  // fp 0: no context
  const uint32_t stored = TraceHere(records, 8, &none);
  ASSERT_GE(stored, 2u);
  EXPECT_NE(std::string(records[0].symbol.name.c_str()).find("TraceHere"), std::string::npos)
      << records[0].symbol.name.c_str();
  EXPECT_GT(records[0].symbol.offset, 0u);
  const uint32_t again = TraceHere(records, 8, nullptr);
  EXPECT_EQ(again, stored);
}

// A thread that waits in a known function until released.
struct Parked {
  std::atomic<uint32_t> thread{0};
  std::atomic<bool> release{false};
  std::thread worker;

  [[gnu::noinline]] static void WaitHere(Parked* self) {
    self->thread.store(Platform::Exceptions::CurrentThread());
    while (!self->release.load()) std::this_thread::yield();
    asm volatile("" ::: "memory");
  }
  Parked() : worker([this] { WaitHere(this); }) {
    TestSupport::Eventually([this] { return thread.load() != 0; });
  }
  ~Parked() {
    release.store(true);
    worker.join();
  }
};

TEST(StackWalk, EveryThreadIsWalkedWhileTheOthersHoldStill) {
  SKIP_WHERE_SIGNALS_ARE_HELD();
  Parked a, b;
  static Debug::SThreadStackTrace traces[100];
  const uint32_t count = Debug::StackTraceThreads(traces, 100, 0, 0);
  size_t seen = 0;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_LE(traces[i].info.frameCount, 50u);
    if (traces[i].info.thread != a.thread && traces[i].info.thread != b.thread) continue;
    ++seen;
    std::string names;
    for (uint32_t k = 0; k < traces[i].info.frameCount; ++k) names += FunctionAt(traces[i].frames[k].pc) + "\n";
    EXPECT_NE(names.find("WaitHere"), std::string::npos) << names;
  }
  EXPECT_EQ(seen, 2u);
  // At most the capacity; one thread left out.
  EXPECT_EQ(Debug::StackTraceThreads(traces, 1, 0, 0), 1u);
  const uint32_t withoutA = Debug::StackTraceThreads(traces, 100, a.thread, 0);
  EXPECT_EQ(withoutA, count - 1);
  for (uint32_t i = 0; i < withoutA; ++i) EXPECT_NE(traces[i].info.thread, a.thread);
}

struct Crawled {
  uint64_t addresses[64];
  uint32_t count = 64;
  uint32_t flags = 0;
  int32_t skip = 0;
};

[[gnu::noinline]] void CrawlLevel1(Crawled& crawl) {
  Debug::StackCrawl(crawl.flags, crawl.addresses, crawl.count, crawl.skip);
  asm volatile("" ::: "memory");
}
[[gnu::noinline]] void CrawlLevel2(Crawled& crawl) {
  CrawlLevel1(crawl);
  asm volatile("" ::: "memory");
}

TEST(StackWalk, CrawlOfTheCallingThread) {
  // The crawl starts at its caller; the test framework's own code may keep
  // no frame pointers, so only the test's functions are counted on.
  Crawled crawl;
  CrawlLevel2(crawl);
  ASSERT_GE(crawl.count, 2u);
  EXPECT_NE(FunctionAt(crawl.addresses[0]).find("CrawlLevel1"), std::string::npos) << FunctionAt(crawl.addresses[0]);
  EXPECT_NE(FunctionAt(crawl.addresses[1]).find("CrawlLevel2"), std::string::npos);
  Crawled skipped;
  skipped.skip = 1;
  CrawlLevel2(skipped);
  ASSERT_GE(skipped.count, 1u);
  EXPECT_EQ(skipped.addresses[0], crawl.addresses[1]);
  // More frames skipped than there are: none.
  Crawled none;
  none.skip = 10'000;
  CrawlLevel2(none);
  EXPECT_EQ(none.count, 0u);

  char* text = Debug::StackCrawlWithSymbols(0, 8, 0);
  ASSERT_NE(text, nullptr);
  const std::string listing = text;
  Tarnwick::Memory::Free(text);
  EXPECT_NE(listing.find(" (Current)\n  0 0x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("\n\n\n"), std::string::npos);
}

// ---- The back-tracer over simulated memory ------------------------------------------

struct SimulatedTask {
  std::map<uint64_t, std::vector<uint8_t>> regions;  // start -> bytes
  uint64_t trampoline = 0;                           // 256 bytes from here
  bool high = false;

  void Put32(uint64_t address, uint32_t value, bool bigEndian = false) {
    for (int i = 0; i < 4; ++i) PutByte(address + i, static_cast<uint8_t>(value >> (bigEndian ? 24 - 8 * i : 8 * i)));
  }
  void PutByte(uint64_t address, uint8_t value) {
    for (auto& [start, bytes] : regions) {
      if (address >= start && address < start + bytes.size()) {
        bytes[address - start] = value;
        return;
      }
    }
    ADD_FAILURE() << "no region at " << address;
  }
  void Map(uint64_t start, size_t size) { regions[start] = std::vector<uint8_t>(size, 0); }

  Crawl::MoreBTTask Task() {
    return Crawl::MoreBTTask{[](void* self, uint64_t address, void* buffer, size_t size) {
                               auto* task = static_cast<SimulatedTask*>(self);
                               for (const auto& [start, bytes] : task->regions) {
                                 if (address >= start && address + size <= start + bytes.size()) {
                                   std::memcpy(buffer, bytes.data() + (address - start), size);
                                   return 0;
                                 }
                               }
                               return 5;
                             },
                             [](void* self) { return static_cast<SimulatedTask*>(self)->high; },
                             [](void* self, uint64_t pc) {
                               auto* task = static_cast<SimulatedTask*>(self);
                               return task->trampoline && pc >= task->trampoline && pc < task->trampoline + 256;
                             },
                             this};
  }
};

// A 32-bit Intel thread state: eax, ebx, ecx, edx, edi, esi, ebp, esp, ss,
// eflags, eip, cs, ds, es, fs, gs.
std::vector<uint32_t> IntelState(uint32_t eip, uint32_t ebp, uint32_t esp) {
  std::vector<uint32_t> state(16, 0);
  state[10] = eip;
  state[6] = ebp;
  state[7] = esp;
  return state;
}

const Crawl::NXArchInfo kIntel{"i386", Crawl::CPU_TYPE_X86, 3, Crawl::kLittleEndian};

class Backtracer : public ::testing::Test {
 protected:
  void SetUp() override {
    Crawl::SetLocalArchInfo(&kIntel);
    memory.Map(0x1000, 0x200);   // the stack
    memory.Map(0x8000, 0x2000);  // code
  }
  void TearDown() override { Crawl::SetLocalArchInfo(nullptr); }

  const Crawl::MoreBTArchInfo* Intel() { return &Crawl::kArchitectures[2]; }
  int Walk(const std::vector<uint32_t>& state) {
    task = memory.Task();
    found = 0;
    return Crawl::MoreBacktraceMach(Intel(), task, state.data(), 0, 0, frames, 16, &found);
  }

  SimulatedTask memory;
  Crawl::MoreBTTask task{};
  Crawl::MoreBTFrame frames[16]{};
  size_t found = 0;
};

TEST_F(Backtracer, TheIntelRowFollowsTheFrameChain) {
  memory.Put32(0x1000, 0x1020);
  memory.Put32(0x1004, 0x8100);
  memory.Put32(0x1020, 0x1040);
  memory.Put32(0x1024, 0x8200);
  memory.Put32(0x1040, 0);
  memory.Put32(0x1044, 0x8300);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  ASSERT_EQ(found, 4u);
  EXPECT_EQ(frames[0].pc, 0x8010u);
  EXPECT_EQ(frames[0].fp, 0x1000u);
  EXPECT_EQ(frames[1].pc, 0x8100u);
  EXPECT_EQ(frames[2].pc, 0x8200u);
  EXPECT_EQ(frames[3].pc, 0x8300u);
  EXPECT_EQ(frames[3].fp, 0u);
  EXPECT_EQ(frames[3].flags, Crawl::kMoreBTFrameBadFP);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i].flags, 0u);

  // A misaligned frame pointer, or one that does not rise, ends the walk.
  memory.Put32(0x1020, 0x1041);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(frames[2].flags & Crawl::kMoreBTFrameBadFP, Crawl::kMoreBTFrameBadFP);
  memory.Put32(0x1020, 0x1000);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  EXPECT_EQ(found, 3u);
}

TEST_F(Backtracer, InvalidInstructionsAreFlagged) {
  memory.Put32(0x1000, 0x1020);
  memory.Put32(0x1004, 0x5000);  // returns into unmapped memory
  memory.Put32(0x1020, 0);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  ASSERT_GE(found, 2u);
  EXPECT_EQ(frames[1].pc, 0x5000u);
  EXPECT_EQ(frames[1].flags & Crawl::kMoreBTPCBadFlag, Crawl::kMoreBTPCBadFlag);
}

TEST_F(Backtracer, ALeafInASystemCallStartsAtTheReturnAddress) {
  // "int $0x81" right before the instruction.
  memory.PutByte(0x800E, 0xCD);
  memory.PutByte(0x800F, 0x81);
  memory.Put32(0x0ff0 + 0x10, 0);  // outside the stack region: unused
  memory.Map(0x0f00, 0x100);
  memory.Put32(0x0ff0, 0x8400);  // the word at esp
  memory.Put32(0x1000, 0);
  memory.Put32(0x1004, 0x8500);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  ASSERT_GE(found, 2u);
  EXPECT_EQ(frames[0].pc, 0x8010u);
  EXPECT_EQ(frames[0].flags, Crawl::kMoreBTFrameBadFP);
  EXPECT_EQ(frames[1].pc, 0x8400u);

  // A call of the fast system-call stub counts too.
  memory.PutByte(0x800E, 0);
  memory.PutByte(0x800F, 0);
  const uint32_t displacement = 0x9000 - 0x8020;
  memory.PutByte(0x801B, 0xE8);
  memory.Put32(0x801C, displacement);
  const uint8_t stub[] = {0x5A, 0x89, 0xE1, 0x0F, 0x34};
  for (int i = 0; i < 5; ++i) memory.PutByte(0x9000 + i, stub[i]);
  ASSERT_EQ(Walk(IntelState(0x8020, 0x1000, 0x0ff0)), 0);
  EXPECT_EQ(frames[0].flags, Crawl::kMoreBTFrameBadFP);
  EXPECT_EQ(frames[1].pc, 0x8400u);
}

TEST_F(Backtracer, ASignalFrameIsCrossedAndItsLostAddressRepaired) {
  memory.trampoline = 0x9800;
  // Frame 1 runs in the trampoline; its frame points at the interrupted
  // context 20 bytes up, whose eip (24 bytes in) is not valid code.
  memory.Put32(0x1000, 0x1020);
  memory.Put32(0x1004, 0x9810);
  memory.Put32(0x1020, 0x1060);  // the interrupted frame pointer
  memory.Put32(0x1020 + 20, 0x1100);
  memory.Put32(0x1100 + 24, 0x7000);  // not mapped
  memory.Put32(0x1060, 0);
  memory.Put32(0x1064, 0x8600);
  ASSERT_EQ(Walk(IntelState(0x8010, 0x1000, 0x0ff0)), 0);
  ASSERT_GE(found, 3u);
  EXPECT_EQ(frames[1].pc, 0x9810u);
  EXPECT_EQ(frames[1].flags & Crawl::kMoreBTSignalHandlerMask, Crawl::kMoreBTSignalHandlerMask);
  EXPECT_EQ(frames[2].pc, 0x7000u);
  EXPECT_EQ(frames[2].fp, 0x1060u);
  EXPECT_EQ(frames[2].flags & Crawl::kMoreBTPCBadFlag, Crawl::kMoreBTPCBadFlag);

  // The crawl puts the recorded signalling address there.
  uint64_t addresses[8];
  uint32_t count = 8;
  Crawl::FinishCrawl(frames, found, 0, 0x8888, 0, 0, addresses, count);
  ASSERT_GE(count, 3u);
  EXPECT_EQ(addresses[2], 0x8888u);
  // The fast walker's frames are left as they are.
  Walk(IntelState(0x8010, 0x1000, 0x0ff0));
  count = 8;
  Crawl::FinishCrawl(frames, found, 0x2, 0x8888, 0, 0, addresses, count);
  EXPECT_EQ(addresses[2], 0x7000u);
}

TEST_F(Backtracer, CrawlsDropTrailingEndsAndSkipFromTheirOwnFrame) {
  Crawl::MoreBTFrame list[] = {{1, 0x10, 0}, {2, 0x20, 0}, {3, 0x30, 0}, {4, 0x40, 0}, {5, 0, 1}, {6, 0, 1}};
  uint64_t addresses[8];
  uint32_t count = 8;
  Crawl::FinishCrawl(list, 6, 0, 0, 0, 0, addresses, count);
  EXPECT_EQ(count, 4u);
  count = 8;
  Crawl::FinishCrawl(list, 6, 0, 0, 0x20, 0, addresses, count);  // own frame is frame 1
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(addresses[0], 4u);
  count = 2;
  Crawl::FinishCrawl(list, 6, 0, 0, 0, 1, addresses, count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(addresses[0], 2u);
  Crawl::MoreBTFrame ends[] = {{9, 0, 1}, {8, 0, 1}};
  count = 8;
  Crawl::FinishCrawl(ends, 2, 0, 0, 0, 0, addresses, count);
  EXPECT_EQ(count, 1u);  // one stays
}

TEST_F(Backtracer, OtherRowsAndTheirErrors) {
  const auto state = IntelState(0x8010, 0x1000, 0x0ff0);
  task = memory.Task();
  // The PowerPC rows cannot find their first frame; they are not this
  // task's row anyway.
  EXPECT_EQ(Crawl::MoreBacktraceMach(&Crawl::kArchitectures[0], task, state.data(), 0, 0, frames, 16, &found),
            Crawl::kErrNotSupported);
  const Crawl::NXArchInfo powerpc{"ppc", Crawl::CPU_TYPE_POWERPC, 0, Crawl::kBigEndian};
  Crawl::SetLocalArchInfo(&powerpc);
  EXPECT_EQ(Crawl::GetTaskArch(task), &Crawl::kArchitectures[0]);
  EXPECT_EQ(Crawl::MoreBacktraceMach(&Crawl::kArchitectures[0], task, state.data(), 0, 0, frames, 16, &found),
            Crawl::kErrNotImplemented);
  memory.high = true;
  EXPECT_EQ(Crawl::GetTaskArch(task), &Crawl::kArchitectures[1]);
  // On the host the own row is the x86-64 one.
  Crawl::SetLocalArchInfo(nullptr);
  EXPECT_EQ(Crawl::GetTaskArch(Crawl::MachTaskSelf()), &Crawl::kArchitectures[3]);
  memory.high = false;
  EXPECT_EQ(Crawl::GetTaskArch(task), nullptr);

  // Big-endian words on the PowerPC rows.
  memory.Put32(0x1100, 0x12345678, true);
  memory.Put32(0x1104, 0x9ABCDEF0, true);
  Crawl::MoreBTContext context{};
  context.task = &task;
  context.readBytes = [](Crawl::MoreBTContext& c, uint64_t address, void* buffer, size_t size) {
    return c.task->read(c.task->self, address, buffer, size);
  };
  uint64_t value = 0;
  context.arch = &Crawl::kArchitectures[0];
  ASSERT_EQ(Crawl::ReadAddr(context, 0x1100, value), 0);
  EXPECT_EQ(value, 0x12345678u);
  context.arch = &Crawl::kArchitectures[1];
  ASSERT_EQ(Crawl::ReadAddr(context, 0x1100, value), 0);
  EXPECT_EQ(value, 0x123456789ABCDEF0u);
  context.arch = &Crawl::kArchitectures[2];
  ASSERT_EQ(Crawl::ReadAddr(context, 0x1100, value), 0);
  EXPECT_EQ(value, 0x78563412u);
  EXPECT_NE(Crawl::ReadAddr(context, 0x4000, value), 0);
}

TEST(Backtracer64, TheHostsRowWalksTheCallingThread) {
  Crawl::MoreBTFrame frames[64];
  size_t found = 0;
  ASSERT_EQ(Crawl::MoreBacktraceMachSelf(0, 0, frames, 64, &found), 0);
  ASSERT_GE(found, 3u);
  EXPECT_NE(FunctionAt(frames[0].pc).find("MoreBacktraceMachSelf"), std::string::npos) << FunctionAt(frames[0].pc);
  EXPECT_NE(FunctionAt(frames[1].pc).find("TheHostsRowWalksTheCallingThread"), std::string::npos)
      << FunctionAt(frames[1].pc);
}

}  // namespace
