// The frame-pointer walkers of the library: the quick walk into return
// addresses, the `StackTrace` forms over three record kinds, and the walk
// of every thread.
//
// Each public walker is kept out of line and starts from its own frame, so
// that without a context its first record is its caller's frame.
#include "Tarnwick/Debug/StackWalk.h"

#include "System/Debug/Stack/FrameWalker.h"
#include "System/Debug/Stack/ThreadContext.h"
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Debug/Symbols.h"
#include "exceptions/Threads.h"

#include <cstring>

namespace Tarnwick::Debug {

namespace {

using System_StackCrawl::Frame;

// Limits steps, not records: skipped frames count too, so a skip of 10 leaves at most 246 records.
constexpr int kMaxSteps = 256;

// The caller's frame of the function whose frame pointer is `own`.
Frame CallerOf(uint64_t own) {
  // If the read fails the frame stays zero, and Walk stores nothing for a start whose pc is 0.
  Frame start{0, 0, 0};
  uint64_t pair[2];
  if (own && Platform::Exceptions::ReadMemory(own, pair, sizeof pair)) start = Frame{pair[1], pair[0], own + 8};
  return start;
}

// A context whose fp is 0 is treated like no context. ThreadOf makes the same test, so the thread
// id and the frames describe the same thread.
Frame StartFrame(const SContext* context, uint64_t own) {
  if (context && context->fp) return Frame{context->pc, context->fp, context->sp};
  return CallerOf(own);
}

uint32_t ThreadOf(const SContext* context) {
  return context && context->fp ? context->thread : Platform::Exceptions::CurrentThread();
}

// Walks from the start, dropping `skip` frames, storing at most `capacity`.
template <class Store>
uint32_t Walk(Frame frame, int32_t skip, uint32_t capacity, Store store) {
  uint32_t stored = 0;
  if (capacity == 0 || !frame.pc) return 0;
  // Keeps a block of stack between steps, so that neighbouring frames can be served without a new
  // memory read.
  System_StackCrawl::StackWindow window;
  for (int step = 0; step < kMaxSteps; ++step) {
    // A skip of 0 or less stores from the first frame on.
    if (step >= skip) {
      store(stored, frame);
      // Stopping here avoids reading a caller that would have no slot.
      if (++stored == capacity) break;
    }
    Frame next{};
    // The false means signal frames are not crossed: a walk begun in a handler follows saved frame
    // pointers alone, and ends where NextFrame finds the chain unreadable or no longer rising.
    if (!System_StackCrawl::NextFrame(frame, next, false, &window)) break;
    frame = next;
  }
  return stored;
}

void StoreFrame(SFunctionFrameInfo& record, const Frame& frame) {
  std::memset(&record, 0, sizeof record);
  record.pc = frame.pc;
  record.frame = frame.fp;
  record.stack = frame.sp;
}

// The frame address comes in as an argument because one taken here would belong to this helper,
// not to the public walker.
uint32_t TraceFrames(SStackTraceThreadInfo& info, SFunctionFrameInfo* records, uint32_t capacity,
                     const SContext* context, int32_t skip, uint64_t own) {
  info.thread = ThreadOf(context);
  const uint32_t stored = Walk(StartFrame(context, own), skip, capacity,
                               [&](uint32_t i, const Frame& frame) { StoreFrame(records[i], frame); });
  info.frameCount = stored;
  return stored;
}

uint32_t TraceInfos(SFunctionInfo* records, uint32_t capacity, const SContext* context, int32_t skip, uint32_t flags,
                    uint64_t own) {
  const uint32_t stored = Walk(StartFrame(context, own), skip, capacity,
                               [&](uint32_t i, const Frame& frame) { StoreFrame(records[i].frame, frame); });
  // Symbols are looked up after the walk, and just for the records it filled.
  for (uint32_t i = 0; i < stored; ++i) GetFunctionSymbolInfo(records[i].symbol, records[i].frame.pc, flags);
  return stored;
}

}  // namespace

// A macro, because it must expand inside the public walker; a function could yield its own frame
// instead.
#define TW_OWN_FRAME reinterpret_cast<uint64_t>(__builtin_frame_address(0))

// Registers beyond the array's size are dropped without notice.
void AddContextRegister(SContext& context, const char* name, uint8_t flags, uint64_t value) {
  if (context.registerCount >= kContextRegisters) return;
  SContextRegister& entry = context.registers[context.registerCount++];
  std::memset(&entry, 0, sizeof entry);
  entry.flags = flags;
  String::Copy(entry.name, name, sizeof entry.name);
  entry.value = value;
}

// On entry count is the capacity, on success the number stored. The first address is the return
// address into the caller, and a skip of 2 drops the first two.
[[gnu::noinline]] bool QuickStackWalk(uint64_t* addresses, uint32_t& count, int32_t skip) {
  uint64_t fp = TW_OWN_FRAME;
  uint32_t n = 0;
  while (n < count && fp >= 4096 && fp % 8 == 0) {
    uint64_t pair[2];
    // A failed read leaves count at the capacity passed in, though some addresses may already be
    // written; a small return address instead ends the walk with success.
    if (!Platform::Exceptions::ReadMemory(fp, pair, sizeof pair)) return false;
    if (pair[1] < 4096) break;
    if (skip > 0) {
      --skip;
    } else {
      addresses[n++] = pair[1];
    }
    fp = pair[0];
  }
  count = n;
  return true;
}

[[gnu::noinline]] uint32_t StackTrace(SStackTraceThreadInfo& info, uint64_t* records, uint32_t capacity,
                                      const SContext* context, int32_t skip, uint32_t) {
  info.thread = ThreadOf(context);
  const uint32_t stored = Walk(StartFrame(context, TW_OWN_FRAME), skip, capacity,
                               [&](uint32_t i, const Frame& frame) { records[i] = frame.pc; });
  info.frameCount = stored;
  return stored;
}

[[gnu::noinline]] uint32_t StackTrace(SStackTraceThreadInfo& info, SFunctionFrameInfo* records, uint32_t capacity,
                                      const SContext* context, int32_t skip, uint32_t) {
  return TraceFrames(info, records, capacity, context, skip, TW_OWN_FRAME);
}

[[gnu::noinline]] uint32_t StackTrace(SStackTraceThreadInfo& info, SFunctionInfo* records, uint32_t capacity,
                                      const SContext* context, int32_t skip, uint32_t flags) {
  info.thread = ThreadOf(context);
  info.frameCount = TraceInfos(records, capacity, context, skip, flags, TW_OWN_FRAME);
  return info.frameCount;
}

[[gnu::noinline]] uint32_t StackTrace(SStackTraceThreadInfo& info,
                                      FixedArray<SFunctionFrameInfo, kThreadTraceFrames>& records,
                                      const SContext* context, int32_t skip, uint32_t) {
  return TraceFrames(info, records.items, kThreadTraceFrames, context, skip, TW_OWN_FRAME);
}

// Just the info part is cleared, so frames past frameCount keep their old contents.
[[gnu::noinline]] uint32_t StackTrace(SThreadStackTrace& trace, const SContext* context, int32_t skip, uint32_t) {
  std::memset(&trace.info, 0, sizeof trace.info);
  return TraceFrames(trace.info, trace.frames.items, kThreadTraceFrames, context, skip, TW_OWN_FRAME);
}

[[gnu::noinline]] uint32_t StackTrace(SFunctionInfo* records, uint32_t capacity, const SContext* context, int32_t skip,
                                      uint32_t flags) {
  return TraceInfos(records, capacity, context, skip, flags, TW_OWN_FRAME);
}

// Records one trace per thread while the others are held still, and returns how many entries were
// used.
[[gnu::noinline]] uint32_t StackTraceThreads(SThreadStackTrace* traces, uint32_t capacity, uint32_t leaveOut,
                                             uint32_t) {
  const uint64_t own = TW_OWN_FRAME;
  Platform::Exceptions::ThreadSuspender suspender;
  // A stopped thread may hold a lock, such as the allocator's, so nothing up to Resume may wait
  // for one.
  suspender.Suspend();
  const uint32_t self = Platform::Exceptions::CurrentThread();
  uint32_t recorded = 0;
  for (size_t i = 0; i < suspender.count() && recorded < capacity; ++i) {
    const uint32_t thread = suspender.threads()[i];
    // A leaveOut of 0 excludes no thread.
    if (leaveOut && thread == leaveOut) continue;
    // The slot is taken before the registers are read, so a thread whose state cannot be had still
    // yields an entry, with its id and a frame count of 0.
    SThreadStackTrace& trace = traces[recorded++];
    std::memset(&trace.info, 0, sizeof trace.info);
    trace.info.thread = thread;
    // The running thread is walked from its live stack, beginning at this function's caller,
    // instead of from saved registers.
    if (thread == self) {
      trace.info.frameCount = Walk(CallerOf(own), 0, kThreadTraceFrames,
                                   [&](uint32_t k, const Frame& frame) { StoreFrame(trace.frames[k], frame); });
      continue;
    }
    Platform::Exceptions::SavedThread saved;
    if (!Platform::Exceptions::GetThreadState(thread, saved)) continue;
    SContext context;
    std::memset(&context, 0, sizeof context);
    System_Debug::FillContext(context, saved.thread);
    context.thread = thread;
    TraceFrames(trace.info, trace.frames.items, kThreadTraceFrames, &context, 0, own);
  }
  suspender.Resume();
  return recorded;
}

void StackProbe() {}
void StackShrink() {}
void StackTraceInitialize() {}
void StackTraceTerminate() {}
uint32_t StackAddresses() { return 0; }
uint32_t ThreadsStackAddresses() { return 0; }

// Follows one pointer in place: if the word holds 0x5000 and memory there holds 7, it becomes 7.
// On failure it keeps its value. Only the address inside the word is probed; the word itself is
// read directly and must be accessible.
bool TestAndReadUintPtr(uint64_t* word) {
  uint64_t value = 0;
  if (!word || !Platform::Exceptions::ReadMemory(*word, &value, sizeof value)) return false;
  *word = value;
  return true;
}

}  // namespace Tarnwick::Debug
