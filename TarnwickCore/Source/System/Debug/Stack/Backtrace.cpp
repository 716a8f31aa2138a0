// The back-tracer's rows and its walk.
//
// Intel rows read the state as the target's thread states lay it out: the
// 32-bit row sixteen words (eax, ebx, ecx, edx, edi, esi, ebp, esp, ss,
// eflags, eip, cs, ds, es, fs, gs), the x86-64 row the platform's
// `ThreadState`. A frame keeps its return address one word above its frame
// pointer. Signal frames: on the target the trampoline's frame points at
// the interrupted context (20 bytes up), whose eip lies 24 bytes and esp 36
// bytes in; on this host the kernel's frame is the return address slot
// right above the handler's frame, followed by the user context.
#include "System/Debug/Stack/Backtrace.h"

#include "exceptions/Threads.h"

#include <sys/utsname.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace System_Debug {
namespace {
// Relaxed order is enough because the address stands alone: no other data is published through it.
std::atomic<uint64_t> s_signalingFunction{0};
}
uint64_t SignalingFunction() { return s_signalingFunction.load(std::memory_order_relaxed); }
void SetSignalingFunction(uint64_t address) { s_signalingFunction.store(address, std::memory_order_relaxed); }
}  // namespace System_Debug

namespace System_StackCrawl {

namespace {

// ---- The host ----------------------------------------------------------------------

const NXArchInfo kHostArch{"x86_64", CPU_TYPE_X86_64, 3, kLittleEndian};
// Holds a pointer, not a copy, so a record given to SetLocalArchInfo must stay alive while it is
// installed.
std::atomic<const NXArchInfo*> g_localArch{&kHostArch};

int ReadSelf(void*, uint64_t address, void* buffer, size_t size) {
  return Platform::Exceptions::ReadMemory(address, buffer, size) ? 0 : kErrIO;
}
// One address on the running stack answers for the whole process; GetTaskArch uses the result to
// choose between 32-bit and 64-bit rows.
bool SelfHasHighMemory(void*) {
  // The stack of a 64-bit process lies far above 4 GiB.
  int local = 0;
  return reinterpret_cast<uintptr_t>(&local) > 0xFFFFFFFFull;
}
bool SelfInTrampoline(void*, uint64_t pc) { return Platform::Exceptions::IsSignalTrampoline(pc); }
// The last member is null because these three hooks ignore their self argument.
const MoreBTTask kSelfTask{ReadSelf, SelfHasHighMemory, SelfInTrampoline, nullptr};

// ---- Reading -------------------------------------------------------------------------

int MachReadBytes(MoreBTContext& context, uint64_t address, void* buffer, size_t size) {
  // Any error number from the hook becomes 5, so a walk reports a failed read the same way for
  // every task.
  return context.task->read(context.task->self, address, buffer, size) == 0 ? 0 : kErrIO;
}

int ReadWord32(MoreBTContext& context, uint64_t address, uint32_t& value) {
  uint8_t bytes[4];
  if (const int error = context.readBytes(context, address, bytes, sizeof bytes)) return error;
  // Assembling byte by byte keeps the result independent of the host's own order: bytes 78 56 34
  // 12 give 0x12345678 on a little-endian row and 0x78563412 on a big-endian one.
  value = context.arch->byteOrder == kBigEndian
              ? (uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3])
              : (uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[1]} << 8 | bytes[0]);
  return 0;
}

// ---- Intel ---------------------------------------------------------------------------

// Whether the instruction before the address is a system call: on 32-bit
// Intel "int $0x81", or a call of the fast system-call stub
// ("pop %edx; mov %esp, %ecx; sysenter"); on x86-64 "syscall".
bool AfterSystemCall(MoreBTContext& context, uint64_t address) {
  // Code that cannot be read counts as no system call, so a wild address does not end the walk
  // here.
  if (context.arch->is64Bit) {
    uint8_t code[2];
    return context.readBytes(context, address - 2, code, 2) == 0 && code[0] == 0x0F && code[1] == 0x05;
  }
  uint8_t code[5];
  // One read covers both forms: the two-byte interrupt would fill the last two bytes, the
  // five-byte call would start at the first.
  if (context.readBytes(context, address - 5, code, 5) != 0) return false;
  if (code[3] == 0xCD && code[4] == 0x81) return true;
  if (code[0] != 0xE8) return false;
  const uint32_t displacement =
      uint32_t{code[1]} | uint32_t{code[2]} << 8 | uint32_t{code[3]} << 16 | uint32_t{code[4]} << 24;
  // A call's displacement counts from the instruction after it, which is the address itself. The
  // mask wraps the sum so that backward calls work: 0x1000 plus 0xFFFFFFF0 gives 0xFF0.
  const uint64_t target = (address + displacement) & 0xFFFFFFFFull;
  uint8_t stub[5];
  static const uint8_t kStub[] = {0x5A, 0x89, 0xE1, 0x0F, 0x34};
  return context.readBytes(context, target, stub, 5) == 0 && std::memcmp(stub, kStub, 5) == 0;
}

// The state's instruction, frame and stack pointers.
void IntelRegisters(const MoreBTContext& context, uint64_t& pc, uint64_t& fp, uint64_t& sp) {
  if (context.arch->is64Bit) {
    const auto* state = static_cast<const Platform::Exceptions::ThreadState*>(context.threadState);
    pc = state->rip;
    fp = state->rbp;
    sp = state->rsp;
    return;
  }
  const auto* words = static_cast<const uint32_t*>(context.threadState);
  pc = words[10];
  fp = words[6];
  sp = words[7];
}

// A thread stopped behind a system call is taken to be in a routine without a frame of its own.
// That routine's address is recorded through AddFrame, then pc becomes the return address at the
// stack pointer. The frame pointer is kept, as it is taken to belong to the caller already.
int IntelLeaf(MoreBTContext& context, uint64_t& pc, uint64_t& fp) {
  uint64_t sp = 0;
  IntelRegisters(context, pc, fp, sp);
  if (AfterSystemCall(context, pc)) {
    AddFrame(context, pc);
    if (const int error = ReadAddr(context, sp, pc)) return error;
  }
  return 0;
}

// All ones is the walk's mark for a return address it could not read, refused here without
// touching memory. Otherwise one readable byte is enough.
bool IntelValidPC(MoreBTContext& context, uint64_t pc) {
  const uint64_t allOnes = context.arch->is64Bit ? ~0ull : 0xFFFFFFFFull;
  uint8_t byte;
  return pc != allOnes && context.readBytes(context, pc, &byte, 1) == 0;
}

int IntelNextPC(MoreBTContext& context, uint64_t fp, uint64_t& pc) {
  return ReadAddr(context, fp + (context.arch->is64Bit ? 8 : 4), pc);
}

int IntelCrossSignalFrame(MoreBTContext& context, uint64_t, uint64_t fp, uint64_t lowerFp, uint64_t& nextPc,
                          uint64_t& nextFp) {
  uint64_t stackTop = 0;
  if (context.arch->is64Bit) {
    // Above the handler's frame pointer lie its saved frame pointer and its return address, 8
    // bytes each, so the user context starts 16 bytes up. The trampoline's own fp is not needed on
    // this path.
    const uint64_t user = lowerFp + 16;
    const uint64_t gregs = user + offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs);
    if (const int error = ReadAddr(context, gregs + REG_RIP * 8, nextPc)) return error;
    if (const int error = ReadAddr(context, gregs + REG_RBP * 8, nextFp)) return error;
    // The interrupted code gets the same treatment as the first frame in IntelLeaf: the system
    // call's address is recorded, and the walk goes on from the return address at the interrupted
    // stack pointer.
    if (AfterSystemCall(context, nextPc)) {
      AddFrame(context, nextPc);
      if (const int error = ReadAddr(context, gregs + REG_RSP * 8, stackTop)) return error;
      return ReadAddr(context, stackTop, nextPc);
    }
    return 0;
  }
  uint64_t interrupted = 0;
  if (const int error = ReadAddr(context, fp + 20, interrupted)) return error;
  if (const int error = ReadAddr(context, interrupted + 24, nextPc)) return error;
  // The interrupted frame pointer is taken from the link in the trampoline's own frame, while the
  // instruction pointer comes from the context.
  if (const int error = ReadAddr(context, fp, nextFp)) return error;
  if (AfterSystemCall(context, nextPc)) {
    AddFrame(context, nextPc);
    if (const int error = ReadAddr(context, interrupted + 36, stackTop)) return error;
    return ReadAddr(context, stackTop, nextPc);
  }
  return 0;
}

// ---- PowerPC ---------------------------------------------------------------------------

int PowerPCLeaf(MoreBTContext&, uint64_t&, uint64_t&) { return kErrNotImplemented; }

// Instructions are four bytes long and aligned to four, so an odd address is refused before any
// read.
bool PowerPCValidPC(MoreBTContext& context, uint64_t pc) {
  uint8_t word[4];
  return pc % 4 == 0 && context.readBytes(context, pc, word, 4) == 0;
}

// The return address lies two words above the frame pointer, 8 or 16 bytes, where Intel rows look
// one word up.
int PowerPCNextPC(MoreBTContext& context, uint64_t fp, uint64_t& pc) {
  return ReadAddr(context, fp + (context.arch->is64Bit ? 16 : 8), pc);
}

// The PowerPC signal frame's layout is not needed: its rows are never
// walked, as their first frame cannot be found.
int PowerPCCrossSignalFrame(MoreBTContext&, uint64_t, uint64_t, uint64_t, uint64_t&, uint64_t&) {
  return kErrNotSupported;
}

}  // namespace

// GetTaskArch stops at the row whose cpuType is 0, so that row must stay last. The alignment masks
// ask for 16, 4 and 8 bytes on the PowerPC, 32-bit Intel and x86-64 rows.
const MoreBTArchInfo kArchitectures[5] = {
    {CPU_TYPE_POWERPC, 0, 0, kBigEndian, 0xF, PowerPCLeaf, PowerPCValidPC, PowerPCNextPC, PowerPCCrossSignalFrame, 0,
     0},
    {CPU_TYPE_POWERPC, 0, 1, kBigEndian, 0xF, PowerPCLeaf, PowerPCValidPC, PowerPCNextPC, PowerPCCrossSignalFrame, 0,
     0},
    {CPU_TYPE_X86, 0, 0, kLittleEndian, 0x3, IntelLeaf, IntelValidPC, IntelNextPC, IntelCrossSignalFrame, 1, 16},
    {CPU_TYPE_X86_64, 0, 1, kLittleEndian, 0x7, IntelLeaf, IntelValidPC, IntelNextPC, IntelCrossSignalFrame, 7,
     sizeof(Platform::Exceptions::ThreadState) / 4},
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// The acquire load pairs with the store in SetLocalArchInfo, so a reader that sees a new pointer
// also sees the record's contents.
const NXArchInfo* NXGetLocalArchInfo() { return g_localArch.load(std::memory_order_acquire); }
void SetLocalArchInfo(const NXArchInfo* info) { g_localArch.store(info ? info : &kHostArch); }
const MoreBTTask& MachTaskSelf() { return kSelfTask; }

// The first match wins, and both the processor type and the width must agree. An x86-64 processor
// with a task that has no high memory therefore gets null, not the 32-bit Intel row.
const MoreBTArchInfo* GetTaskArch(const MoreBTTask& task) {
  const NXArchInfo* local = NXGetLocalArchInfo();
  const bool high = task.hasHighMemory(task.self);
  for (const MoreBTArchInfo* row = kArchitectures; row->cpuType; ++row) {
    if (row->cpuType == local->cputype && (row->cpuSubtype == 0 || row->cpuSubtype == local->cpusubtype) &&
        (row->is64Bit != 0) == high)
      return row;
  }
  return nullptr;
}

// On a failed read the value is left untouched.
int ReadAddr(MoreBTContext& context, uint64_t address, uint64_t& value) {
  if (!context.arch->is64Bit) {
    uint32_t word = 0;
    if (const int error = ReadWord32(context, address, word)) return error;
    value = word;
    return 0;
  }
  uint8_t bytes[8];
  if (const int error = context.readBytes(context, address, bytes, sizeof bytes)) return error;
  value = 0;
  for (int i = 0; i < 8; ++i) {
    // The most significant byte is shifted in first, so a little-endian row is read from index 7
    // down to 0.
    const int at = context.arch->byteOrder == kBigEndian ? i : 7 - i;
    value = value << 8 | bytes[at];
  }
  return 0;
}

// Used for frames that have an address but no frame pointer. Counting goes on when the array is
// full, so frameCount can exceed the limit and must be clamped before it is used as an index.
void AddFrame(MoreBTContext& context, uint64_t pc) {
  if (context.frames && context.frameCount < context.frameCountLimit)
    context.frames[context.frameCount] = MoreBTFrame{pc, 0, kMoreBTFrameBadFP};
  ++context.frameCount;
}

int ReadOSRelease(OSRelease& release) {
  struct Reading {
    int error = 0;
    OSRelease release{0, 0, 0};
  };
  // The static is filled once, under the language's thread-safe initialization, and a failure is
  // kept as well: later calls return the same error without asking again.
  static const Reading s_reading = [] {
    Reading reading;
    utsname name{};
    if (::uname(&name) != 0) {
      reading.error = errno;
    } else if (std::sscanf(name.release, "%d.%d.%d", &reading.release.major, &reading.release.minor,
                           &reading.release.patch) != 3) {
      // All three numbers are required: "6.8.0-generic" yields 6, 8 and 0, while "6.8" is an
      // error.
      reading.error = kErrInvalid;
    }
    return reading;
  }();
  release = s_reading.release;
  return s_reading.error;
}

// The row's leafHandler supplies the first pc and fp; each turn of the loop then records one frame
// and derives the caller's pair. The arch must not be null, as it is read before any check.
int MoreBacktraceMach(const MoreBTArchInfo* arch, const MoreBTTask& task, const void* threadState, uint64_t stackBottom,
                      uint64_t stackTop, MoreBTFrame* frames, size_t capacity, size_t* count) {
  MoreBTContext context{};
  context.arch = arch;
  context.task = &task;
  context.threadState = threadState;
  context.readBytes = MachReadBytes;
  context.swapBytes = arch->byteOrder != NXGetLocalArchInfo()->byteorder;
  context.stackBottom = stackBottom;
  context.stackTop = stackTop;
  context.frames = frames;
  // Without an array the limit is 0, so nothing is stored but frames are still counted.
  context.frameCountLimit = frames ? capacity : 0;
  context.frameCount = 0;

  // Its destructor runs on every return below, so the count is also delivered when the walk ends
  // with an error.
  struct StoreCount {
    MoreBTContext& context;
    size_t* count;
    ~StoreCount() {
      if (count) *count = context.frameCount;
    }
  } storeCount{context, count};

  OSRelease release{};
  if (const int error = ReadOSRelease(release)) return error;
  // Rows are compared by address, so a copy of a table row is refused too.
  if (arch != GetTaskArch(task)) {
    std::fputs("MoreBacktrace: Cross architecture backtrace not supported because of problems finding _sigtramp.\n",
               stderr);
    return kErrNotSupported;
  }
  // A top of 0 means no upper limit: one past the last address on a 32-bit row, all ones on a
  // 64-bit row.
  if (context.stackTop == 0) context.stackTop = arch->is64Bit ? ~0ull : (1ull << 32);

  uint64_t pc = 0, fp = 0;
  if (const int error = arch->leafHandler(context, pc, fp)) return error;
  const uint64_t allOnes = arch->is64Bit ? ~0ull : 0xFFFFFFFFull;
  uint64_t lowerBound = context.stackBottom;
  for (;;) {
    // Takes the record when the array is full. With capacity 1 and a thread in a system call,
    // AddFrame fills slot 0, this frame goes to scratch and the count becomes 2.
    MoreBTFrame scratch{};
    MoreBTFrame& record = context.frameCount < context.frameCountLimit ? frames[context.frameCount] : scratch;
    ++context.frameCount;
    record = MoreBTFrame{pc, fp, 0};
    if (!arch->validPC(context, pc)) record.flags |= kMoreBTPCBadFlag;
    // A bad frame pointer is the normal end of a walk, hence 0. Equality with the lower bound is
    // allowed because on x86-64 a signal frame and the code it interrupted can share one frame
    // pointer.
    if (fp == 0 || fp < lowerBound || (fp & arch->stackAlignMask) != 0 || fp >= context.stackTop) {
      record.flags |= kMoreBTFrameBadFP;
      return 0;
    }
    // All ones fails both checks on the next turn: validPC refuses it and it is misaligned for the
    // row.
    uint64_t nextPc = allOnes, nextFp = allOnes;
    int error = 0;
    if (!(record.flags & kMoreBTPCBadFlag) && task.inSignalTrampoline && task.inSignalTrampoline(task.self, pc)) {
      record.flags |= kMoreBTSignalHandlerMask;
      error = arch->crossSignalFrame(context, pc, fp, lowerBound, nextPc, nextFp);
    } else {
      // The two reads fail differently. Without the saved frame pointer the walk ends with the
      // error, the frame already recorded; without the return address it goes on, and the next
      // record is marked as having a bad pc.
      error = ReadAddr(context, fp, nextFp);
      if (error) {
        record.flags |= kMoreBTFrameBadFP;
        nextFp = allOnes;
      } else if (arch->nextPC(context, fp, nextPc) != 0) {
        nextPc = allOnes;
      }
    }
    if (error) return error;
    // The current frame pointer is both the floor for the next one and the lowerFp that
    // crossSignalFrame receives if the next frame is the trampoline's.
    lowerBound = fp;
    pc = nextPc;
    fp = nextFp;
    // This also ends a chain that links to itself.
    if (context.frameCount >= context.frameCountLimit) return 0;
  }
}

// Must stay out of line: the frame address below has to be this routine's, which makes it the
// first frame recorded.
[[gnu::noinline]] int MoreBacktraceMachSelf(uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames,
                                            size_t capacity, size_t* count) {
  const MoreBTArchInfo* arch = GetTaskArch(MachTaskSelf());
  if (!arch) {
    if (count) *count = 0;
    return kErrInvalid;
  }
  // Rows with no state words still get one, and a failed allocation returns null here instead of
  // throwing.
  std::unique_ptr<uint32_t[]> state(new (std::nothrow) uint32_t[arch->stateWords ? arch->stateWords : 1]());
  if (!state) {
    if (count) *count = 0;
    return kErrNoMemory;
  }
  uint64_t here = 0;
  asm volatile("lea 0(%%rip), %0" : "=r"(here));
  const auto fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  if (arch->is64Bit) {
    auto* registers = reinterpret_cast<Platform::Exceptions::ThreadState*>(state.get());
    registers->rip = here;
    registers->rbp = fp;
    registers->rsp = fp;
  } else {
    state[10] = static_cast<uint32_t>(here);
    state[6] = static_cast<uint32_t>(fp);
  }
  return MoreBacktraceMach(arch, MachTaskSelf(), state.get(), stackBottom, stackTop, frames, capacity, count);
}

// Records carry fp 0, so FinishCrawl finds no match for ownFrame among them and counts skip from
// the first one. An unreadable frame just ends the walk.
[[gnu::noinline]] int FasterBacktraceMachSelf(MoreBTFrame* frames, size_t capacity, size_t* count) {
  uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  size_t n = 0;
  while (n < capacity && fp >= 4096 && fp % 8 == 0) {
    uint64_t pair[2];
    if (!Platform::Exceptions::ReadMemory(fp, pair, sizeof pair) || pair[1] < 4096) break;
    frames[n++] = MoreBTFrame{pair[1], 0, 0};
    fp = pair[0];
  }
  if (count) *count = n;
  return 0;
}

int MoreBacktraceMachThread(const MoreBTTask& task, uint32_t thread, uint64_t stackBottom, uint64_t stackTop,
                            MoreBTFrame* frames, size_t capacity, size_t* count) {
  if (count) *count = 0;
  const MoreBTArchInfo* arch = GetTaskArch(task);
  if (!arch) return kErrInvalid;
  Platform::Exceptions::SavedThread saved;
  if (!Platform::Exceptions::GetThreadState(thread, saved)) return kErrInvalid;
  const int error = MoreBacktraceMach(arch, task, &saved.thread, stackBottom, stackTop, frames, capacity, count);
  // Frames may already be in the array, but a failed walk of another thread reports none of them.
  if (error && count) *count = 0;
  return error;
}

[[gnu::noinline]] void StackCrawlNoSymbols(uint32_t flags, uint64_t* addresses, uint32_t& count, uint32_t thread,
                                           int32_t skip) {
  constexpr size_t kMaxFrames = 256;
  MoreBTFrame frames[kMaxFrames];
  // Eight extra slots leave room for frames FinishCrawl drops: a count of 10 asks for 18, a count
  // of 250 for the full 256.
  const size_t wanted = count + 8 < kMaxFrames ? count + 8 : kMaxFrames;
  size_t found = 0;
  const bool self = thread == 0 || thread == Platform::Exceptions::CurrentThread();
  if (!self) {
    MoreBacktraceMachThread(MachTaskSelf(), thread, 0, 0, frames, wanted, &found);
  } else if (flags & 0x2) {
    FasterBacktraceMachSelf(frames, wanted, &found);
  } else {
    MoreBacktraceMachSelf(0, 0, frames, wanted, &found);
  }
  // The walk also counts frames that did not fit, and FinishCrawl indexes the array by this
  // number.
  if (found > wanted) found = wanted;
  // Another thread's stack does not hold this routine, so there is no own frame to look for.
  FinishCrawl(frames, found, flags, System_Debug::SignalingFunction(),
              self ? reinterpret_cast<uint64_t>(__builtin_frame_address(0)) : 0, skip, addresses, count);
}

void FinishCrawl(MoreBTFrame* frames, size_t found, uint32_t flags, uint64_t signaling, uint64_t ownFrame, int32_t skip,
                 uint64_t* addresses, uint32_t& count) {
  while (found > 1 && (frames[found - 1].flags & kMoreBTFrameBadFP)) --found;
  // Only the first such pair is repaired, since a single signalling address is kept.
  if (signaling && !(flags & 0x2)) {
    for (size_t i = 1; i < found; ++i) {
      if ((frames[i].flags & kMoreBTPCBadFlag) && (frames[i - 1].flags & kMoreBTSignalHandlerMask)) {
        frames[i].pc = signaling;
        frames[i].flags &= ~kMoreBTPCBadFlag;
        break;
      }
    }
  }
  size_t start = 0;
  if (ownFrame) {
    for (size_t i = 0; i < found; ++i) {
      if (frames[i].fp == ownFrame) {
        start = i + 2;
        break;
      }
    }
  }
  // With 10 found, start 3 and skip 2, five are passed over and five remain; a count of 4 then
  // copies frames 5 to 8. A negative skip counts as 0.
  const size_t skipped = start + (skip > 0 ? static_cast<size_t>(skip) : 0);
  const size_t remaining = found > skipped ? found - skipped : 0;
  const size_t out = remaining < count ? remaining : count;
  for (size_t i = 0; i < out; ++i) addresses[i] = frames[skipped + i].pc;
  count = static_cast<uint32_t>(out);
}

}  // namespace System_StackCrawl

namespace Tarnwick::Debug {

// The two-frame offset in FinishCrawl relies on this wrapper having a frame between
// StackCrawlNoSymbols and the code that asked.
[[gnu::noinline]] void StackCrawl(uint32_t flags, uint64_t* addresses, uint32_t& count, int32_t skip) {
  System_StackCrawl::StackCrawlNoSymbols(flags, addresses, count, 0, skip);
}

}  // namespace Tarnwick::Debug
