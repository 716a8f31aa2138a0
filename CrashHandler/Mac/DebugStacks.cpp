// Crash diagnostics: the frames of a thread's stack, the trace that keeps
// its nearest and deepest frames, and the searches over all threads.
#include "Mac/DebugHelp.h"

#include "Tarnwick/Debug/StackWalk.h"
#include "Tarnwick/Debug/Symbols.h"
#include "exceptions/Threads.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>

namespace Exceptions = Platform::Exceptions;

namespace {

// Steps of one trace; a chain never legitimately runs longer.
constexpr uint32_t kMaxSteps = 100'000;
// How far above a thread's stack pointer a search for return addresses
// looks, for functions that keep no frame pointer (the C library's).
constexpr uint64_t kStackScanBytes = 16 * 1024;
constexpr uint32_t kSymbolLockTimeoutMs = 2000;

}  // namespace

// Rounds the address down to the start of its page, which works because page sizes are powers of
// two: with 4096-byte pages, 0x12345 is tested at 0x12000.
bool can_read_address(uint64_t address, size_t) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return Exceptions::IsReadable(address & ~(page - 1));
}

// For the calling thread the saved pair at this function's own frame pointer is read: first the
// caller's frame pointer, then the return address. The frame delivered is therefore the caller's,
// and inlining would shift it by one, hence noinline. For another thread the registers of its
// saved state are used.
[[gnu::noinline]] bool dbghelp_get_current_stack_frame(dbghelp_thread_t thread, dbghelp_stack_frame& frame) {
  frame = dbghelp_stack_frame{0, 0, 0, 0};
  if (thread == Exceptions::CurrentThread()) {
    const auto own = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    uint64_t pair[2];
    if (!Exceptions::ReadMemory(own, pair, sizeof pair)) return false;
    frame = dbghelp_stack_frame{pair[1], pair[0], own + 8, 0};
    return true;
  }
  Exceptions::SavedThread saved;
  if (Exceptions::GetThreadState(thread, saved))
    frame = dbghelp_stack_frame{saved.thread.rip, saved.thread.rbp, saved.thread.rsp, 0};
  return true;
}

// Takes one step towards the stack's base and counts the index up by one. When the walker finds no
// further frame, next is left as it was.
bool dbhhelp_get_next_stack_frame(const dbghelp_stack_frame& current, dbghelp_stack_frame& next) {
  Tarnwick::Debug::StackFrame step{};
  if (!Tarnwick::Debug::NextStackFrame({current.pc, current.fp, current.sp}, step, true)) return false;
  next = dbghelp_stack_frame{step.pc, step.fp, step.sp, current.index + 1};
  return true;
}

// Walks from the nearest frame outwards in a single pass without knowing the depth in advance. The
// first head slots are filled once and kept; the others act as a sliding window over the latest
// frames, so at the end they hold the deepest ones.
[[gnu::noinline]] uint32_t dbghelp_trace_stack(dbghelp_thread_t thread, uint32_t skip, dbghelp_stack_frame* frames,
                                               uint32_t capacity) {
  if (capacity == 0 || thread == 0 || !frames) return 0;
  const bool self = thread == Exceptions::CurrentThread();
  // The first frame of an own trace is a return address inside this very function, so it is left
  // out. This relies on both functions staying out of line.
  if (self) ++skip;
  // A running thread is parked for the walk, so its stack holds still.
  Exceptions::ThreadSuspender parking;
  Exceptions::SavedThread saved;
  // A readable saved state means the thread is already parked, and it must not be parked again;
  // only otherwise is it suspended here. The suspender is declared at function level so that it
  // outlasts the walk.
  if (!self && !Exceptions::GetThreadState(thread, saved) && !parking.SuspendOne(thread)) return 0;

  const uint32_t tail = capacity * 3 / 4;
  const uint32_t head = capacity - tail;
  dbghelp_stack_frame frame{};
  if (!dbghelp_get_current_stack_frame(thread, frame)) return 0;
  uint32_t met = 0, stored = 0, skipped = 0;
  Tarnwick::Debug::StackWindow window;
  for (uint32_t step = 0; step < kMaxSteps; ++step) {
    if (skipped < skip) {
      ++skipped;
    } else {
      dbghelp_stack_frame record = frame;
      // The index counts recorded frames only, so it starts at 0 whatever was skipped, and it goes
      // on counting when frames are dropped. That is how the listing can tell where the gap lies.
      record.index = met++;
      if (stored < capacity) {
        frames[stored++] = record;
      } else {
        // With 50 slots, frames[13] is dropped, slots 14 to 49 move down by one and the new frame
        // takes slot 49. The ranges overlap, which rules out memcpy.
        std::memmove(frames + head, frames + head + 1, (capacity - head - 1) * sizeof *frames);
        frames[capacity - 1] = record;
      }
    }
    Tarnwick::Debug::StackFrame caller{};
    if (!Tarnwick::Debug::NextStackFrame({frame.pc, frame.fp, frame.sp}, caller, true, &window)) break;
    frame = dbghelp_stack_frame{caller.pc, caller.fp, caller.sp, frame.index + 1};
  }
  return met < capacity ? met : capacity;
}

namespace {

// Whether the nearest symbol of the address starts at `start`.
bool InFunction(uint64_t address, uint64_t start) {
  // Compares start addresses instead of names, so neither a name cut to this buffer nor its
  // spelling affects the result.
  char name[256];
  uint64_t symbol = 0;
  return address && Tarnwick::Debug::FindSymbol(address, name, sizeof name, &symbol, kSymbolLockTimeoutMs) &&
         symbol == start;
}

// Tries the frame-pointer walk first and scans raw stack words only when that finds nothing. A hit
// in the scan may also come from an old return address still lying on the stack.
bool StackPassesThrough(dbghelp_thread_t thread, uint64_t start, uint64_t codeEnd) {
  dbghelp_stack_frame frames[50];
  const uint32_t count = dbghelp_trace_stack(thread, 0, frames, 50);
  for (uint32_t i = 0; i < count; ++i) {
    if (InFunction(frames[i].pc, start)) return true;
  }
  // Code without frame pointers is skipped by the walk: look for the return
  // addresses it left on the stack.
  Exceptions::SavedThread saved;
  Exceptions::ThreadSuspender parking;
  // For the calling thread only the walk counts; it can't be parked for a scan.
  if (thread == Exceptions::CurrentThread()) return false;
  // The trace's own parking ended when it returned, so the thread is parked anew, and its state
  // has to be asked for again afterwards.
  if (!Exceptions::GetThreadState(thread, saved)) {
    if (!parking.SuspendOne(thread) || !Exceptions::GetThreadState(thread, saved)) return false;
  }
  uint64_t words[512];
  // Reads 4096 bytes at a time from the stack pointer rounded down to 8, four reads for the 16
  // KiB, and stops at the first unreadable piece.
  for (uint64_t at = saved.thread.rsp & ~7ull; at < (saved.thread.rsp & ~7ull) + kStackScanBytes; at += sizeof words) {
    if (!Exceptions::ReadMemory(at, words, sizeof words)) break;
    for (uint64_t word : words) {
      // The range test is the cheap filter that spares a symbol lookup for nearly every word. The
      // start itself is excluded because a return address lies behind a call instruction, never on
      // the function's first byte.
      if (word > start && word < codeEnd && InFunction(word, start)) return true;
    }
  }
  return false;
}

}  // namespace

dbghelp_thread_t dbghelp_find_thread_with_symbol(const char* name) {
  if (!name) return 0;
  // dlsym sees exported names only, so a function with internal linkage is not found and the
  // result is 0.
  const auto start = reinterpret_cast<uint64_t>(::dlsym(RTLD_DEFAULT, name));
  Tarnwick::Debug::ImageInfo image{};
  if (!start || !Tarnwick::Debug::FindImage(start, image)) return 0;
  Exceptions::ThreadPort threads[Exceptions::kMaxThreads];
  size_t count = 0;
  if (!Exceptions::ListThreads(threads, Exceptions::kMaxThreads, count)) return 0;
  if (count > Exceptions::kMaxThreads) count = Exceptions::kMaxThreads;
  for (size_t i = 0; i < count; ++i) {
    if (StackPassesThrough(threads[i], start, image.codeEnd)) return threads[i];
  }
  return 0;
}

// Follows the chain of saved frame pointers directly, beginning with the return address into the
// caller, without parking or crossing signal frames.
[[gnu::noinline]] uint32_t dbghelp_trace_stack_fast(uint64_t* addresses, uint32_t capacity) {
  uint64_t fp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  uint32_t count = 0;
  while (count < capacity && fp) {
    uint64_t pair[2];
    if (!Exceptions::ReadMemory(fp, pair, sizeof pair)) break;
    addresses[count++] = pair[1];
    // The stack grows downwards, so each caller's frame must lie higher. Insisting on that, and on
    // 8-byte alignment, ends the walk at a damaged link and prevents endless loops.
    if (pair[0] <= fp || pair[0] % 8 != 0) break;
    fp = pair[0];
  }
  return count;
}

// An address of 0x401234 in an image based at 0x400000 gives 0x1234; one outside all images gives
// 0.
uint64_t dbghelp_get_module_relative_address(uint64_t address) {
  Tarnwick::Debug::ImageInfo image{};
  return Tarnwick::Debug::FindImage(address, image) ? address - image.base : 0;
}

// Digests the frames' offsets within their images, not their addresses, so the same call path
// gives the same signature wherever the images were loaded. MD5 yields exactly the 16 bytes of the
// array.
void dbghelp_get_stack_signature(dbghelp_thread_t thread, uint8_t (&signature)[16]) {
  std::memset(signature, 0, sizeof signature);
  dbghelp_stack_frame frames[50];
  const uint32_t count = dbghelp_trace_stack(thread, 0, frames, 50);
  uint32_t relative[50];
  for (uint32_t i = 0; i < count; ++i)
    relative[i] = static_cast<uint32_t>(dbghelp_get_module_relative_address(frames[i].pc));
  unsigned int length = 0;
  EVP_Digest(relative, count * sizeof relative[0], signature, &length, EVP_md5(), nullptr);
}

uint64_t dbghelp_find_symbol_address(const char* image, const char* name) {
  if (!image || !name) return 0;
  // RTLD_NOLOAD gives a handle only for an image that is already loaded, so a lookup never brings
  // in a library. The handle is closed again to balance the reference count.
  if (void* handle = ::dlopen(image, RTLD_NOW | RTLD_NOLOAD)) {
    void* address = ::dlsym(handle, name);
    ::dlclose(handle);
    if (address) return reinterpret_cast<uint64_t>(address);
  }
  // Reached when the image has no handle or doesn't export the name.
  return Tarnwick::Debug::FindSymbolAddress(image, name);
}
