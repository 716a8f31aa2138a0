// Tarnwick::Debug — call-stack walking.
//
// Every walk follows frame pointers (the build keeps them): a frame's
// pointer holds the caller's saved frame pointer, the return address lies
// right above it. Memory is read without faulting (Kernel::CanReadAddress),
// so an unreadable or implausible frame ends a walk and the frames gathered
// so far stay; nothing here raises an error, locks or allocates.
//
// Registers and addresses are those of the x86-64 processor: a context
// (`SContext`) carries rsp, rbp and rip as `sp`, `fp` and `pc` and its
// register entries are 64-bit ("rax" ... "r15", "rip", "rflags") or 16-bit
// segment registers ("cs", "fs", "gs").
//
// Where a walk starts. With a context whose `fp` is not 0 the first frame
// is the context's own: its `pc` (the faulting instruction of a crashed
// thread) is frame 0 and `skip` drops only the frames asked for. Without
// one the walk starts at the caller of the walking function.
//
// Threads. `StackTraceThreads` suspends the other threads
// (Platform/exceptions) for the length of the walk, so their stacks hold
// still; a thread whose registers cannot be had is recorded with no frames.
#pragma once

#include "Tarnwick/Debug/CString.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Debug {

// `SContextRegister::flags`: the width of the value (bit 0 is set by the
// context builders).
inline constexpr uint8_t kRegister8 = 0x08;
inline constexpr uint8_t kRegister16 = 0x10;
inline constexpr uint8_t kRegister32 = 0x20;
inline constexpr uint8_t kRegister64 = 0x40;

struct SContextRegister {
  uint8_t flags;
  char name[7];
  uint64_t value;
  uint8_t reserved[8];
};

inline constexpr uint32_t kContextRegisters = 128;

struct SContext {
  uint64_t sp;
  uint64_t fp;  // 0: no context, walks start at their caller
  uint64_t pc;
  uint32_t registerCount;
  SContextRegister registers[kContextRegisters];
  uint32_t thread;
  uint32_t crashFlag;  // non-zero names the report a crash; nothing sets it
};

// Appends one register entry (nothing when the context is full).
void AddContextRegister(SContext& context, const char* name, uint8_t flags, uint64_t value);

struct SFunctionFrameInfo {
  uint64_t pc;     // instruction address
  uint64_t frame;  // the frame pointer under which it runs
  uint64_t stack;  // the slot that held the return address (frame 0: the stack pointer)
  uint8_t flags;   // the walks leave it 0
  uint64_t extra[2];
};

struct SFunctionSymbolInfo {
  CString<81> shortName;  // not filled by the lookups
  CString<257> name;
  uint32_t offset = 0;  // from the symbol's start
  CString<81> module;
  uint32_t line = 0;
};

struct SFunctionInfo {
  SFunctionFrameInfo frame{};
  SFunctionSymbolInfo symbol;
};

struct SStackTraceThreadInfo {
  uint32_t thread;
  uint64_t stackEnd;  // the walks leave both 0
  uint64_t stackStart;
  uint32_t frameCount;
};

template <class T, size_t N>
struct FixedArray {
  static constexpr size_t kCapacity = N;
  T items[N];
  T& operator[](size_t i) { return items[i]; }
  const T& operator[](size_t i) const { return items[i]; }
};

inline constexpr size_t kThreadTraceFrames = 50;

struct SThreadStackTrace {
  SStackTraceThreadInfo info;
  FixedArray<SFunctionFrameInfo, kThreadTraceFrames> frames;
};

// Trace flags: no symbol lookup.
inline constexpr uint32_t kTraceNoSymbols = 0x1;

// The calling thread's return addresses into `addresses` (`count`: in, the
// capacity; out, the number stored), after dropping `skip`. False, with the
// count unchanged, when a frame could not be read; with skip 0 the first
// address is the return address into the caller.
bool QuickStackWalk(uint64_t* addresses, uint32_t& count, int32_t skip);

// Walks into records of one kind; each returns the number stored and sets
// the thread info's `thread` (the context's, else the calling thread's).
// The `SFunctionInfo` forms name every frame unless `kTraceNoSymbols`.
uint32_t StackTrace(SStackTraceThreadInfo& info, uint64_t* records, uint32_t capacity, const SContext* context,
                    int32_t skip, uint32_t flags);
uint32_t StackTrace(SStackTraceThreadInfo& info, SFunctionFrameInfo* records, uint32_t capacity,
                    const SContext* context, int32_t skip, uint32_t flags);
uint32_t StackTrace(SStackTraceThreadInfo& info, SFunctionInfo* records, uint32_t capacity, const SContext* context,
                    int32_t skip, uint32_t flags);
uint32_t StackTrace(SStackTraceThreadInfo& info, FixedArray<SFunctionFrameInfo, kThreadTraceFrames>& records,
                    const SContext* context, int32_t skip, uint32_t flags);
// Fills the trace's own info and array (at most 50 frames).
uint32_t StackTrace(SThreadStackTrace& trace, const SContext* context, int32_t skip, uint32_t flags);
uint32_t StackTrace(SFunctionInfo* records, uint32_t capacity, const SContext* context, int32_t skip, uint32_t flags);

// Walks every thread of the process but `leaveOut` (0: none), at most
// `capacity` threads and 50 frames each; the number of threads recorded.
uint32_t StackTraceThreads(SThreadStackTrace* traces, uint32_t capacity, uint32_t leaveOut, uint32_t flags);

// Crawl flags: every thread (`StackCrawlWithSymbols`), the fast walker.
inline constexpr uint32_t kCrawlAllThreads = 0x1;
inline constexpr uint32_t kCrawlFast = 0x2;

// The calling thread's instruction addresses through the table-driven
// back-tracer (Source/System/Debug/Stack/Backtrace.h).
void StackCrawl(uint32_t flags, uint64_t* addresses, uint32_t& count, int32_t skip);

// One step of the live walks, for walkers of their own: a frame (its
// instruction address, frame pointer and return address slot) and its
// caller's. False at the end of the chain: the frame cannot be read, or the
// saved frame pointer is not aligned or not above the current one. With
// `crossSignalFrames` a return into the kernel's signal trampoline goes on
// with the registers the signal interrupted.
struct StackFrame {
  uint64_t pc;
  uint64_t fp;
  uint64_t sp;
};

// The page of stack a walk reads from, copied once: frames mostly lie close
// together, so a walk costs one read of the system per page instead of one
// per frame. For one walk of a stack that holds still (a parked thread's,
// or the frames above the walker's own); reads fall back to single ones.
class StackWindow {
 public:
  bool Read(uint64_t address, void* buffer, size_t length);

 private:
  static constexpr uint64_t kSize = 4096;
  uint64_t m_base = 0;
  bool m_valid = false;
  uint8_t m_bytes[kSize];
};

bool NextStackFrame(const StackFrame& current, StackFrame& next, bool crossSignalFrames, StackWindow* window = nullptr);

// Kept for their callers; they do nothing (0 for the two counts).
void StackProbe();
void StackShrink();
void StackTraceInitialize();
void StackTraceTerminate();
uint32_t StackAddresses();
uint32_t ThreadsStackAddresses();
// Replaces the word (an address) by the word stored at that address; true
// when it could be read.
bool TestAndReadUintPtr(uint64_t* word);

}  // namespace Tarnwick::Debug
