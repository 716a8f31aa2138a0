// The symbolised stacks of the calling thread or of every thread, as text.
#include "System/Debug/Stack/Backtrace.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "exceptions/Threads.h"

#include <cstring>
#include <string>

namespace System_StackCrawl {

// One thread's block: "Thread <index> <label>", one line per frame, three
// empty lines.
void FormatFrames(std::string& text, const uint64_t* addresses, uint32_t count, int index, const char* label) {
  // Large enough for a frame line with a full name: 1023 characters plus index, address, offset
  // and newline stay below 1100.
  char line[1400];
  Tarnwick::String::Format(line, sizeof line, "Thread %d %s\n", index, label);
  text += line;
  for (uint32_t k = 0; k < count; ++k) {
    char name[1024];
    uint32_t offset = 0;
    // In the all-threads form the other threads are stopped during this call, and one of them may
    // hold the symbol lock. GetSymbol then gives up and leaves the name empty, and the frame is
    // printed by address alone.
    Tarnwick::Debug::GetSymbol(addresses[k], name, sizeof name, &offset, nullptr, 0, nullptr);
    if (name[0]) {
      Tarnwick::String::Format(line, sizeof line, "%3d 0x%08llx %s+%u\n", static_cast<int>(k),
                               static_cast<unsigned long long>(addresses[k]), name, offset);
    } else {
      Tarnwick::String::Format(line, sizeof line, "%3d 0x%08llx\n", static_cast<int>(k),
                               static_cast<unsigned long long>(addresses[k]));
    }
    text += line;
  }
  text += "\n\n\n";
}

}  // namespace System_StackCrawl

namespace Tarnwick::Debug {

// Returns a duplicate the caller owns. Being kept out of line gives this function a frame of its
// own, which the skip count depends on.
[[gnu::noinline]] char* StackCrawlWithSymbols(uint32_t flags, uint32_t limit, int32_t skip) {
  namespace Exceptions = Platform::Exceptions;
  std::string text;
  const bool all = flags & kCrawlAllThreads;
  Exceptions::ThreadSuspender suspender;
  Exceptions::ThreadPort threads[Exceptions::kMaxThreads];
  size_t count = 0;
  const Exceptions::ThreadPort self = Exceptions::CurrentThread();
  if (all) {
    // A failed suspension gives an empty text, not a partial crawl.
    if (!suspender.Suspend()) return String::Duplicate("");
    count = suspender.count();
    std::memcpy(threads, suspender.threads(), count * sizeof threads[0]);
  } else if (!Exceptions::ListThreads(threads, Exceptions::kMaxThreads, count)) {
    count = 0;
  }
  if (count > Exceptions::kMaxThreads) count = Exceptions::kMaxThreads;
  for (size_t i = 0; i < count; ++i) {
    const bool current = threads[i] == self;
    // The index printed is the thread's place in the whole list, so a crawl of the calling thread
    // alone may well start with "Thread 3".
    if (!current && !all) continue;
    uint64_t addresses[256];
    uint32_t found = 256;
    // Thread 0 stands for the caller, and skip applies to its stack alone, since the other stacks
    // hold no frames of this call. On return found holds the number of frames, at most the 256
    // passed in.
    System_StackCrawl::StackCrawlNoSymbols(flags & ~kCrawlAllThreads, addresses, found, current ? 0 : threads[i],
                                           current ? skip : 0);
    // A limit of 0 means no limit beyond the array: 40 frames with limit 10 print 10, with limit 0
    // they print 40.
    if (limit && found > limit) found = limit;
    char label[64];
    String::Format(label, sizeof label, "0x%08x%s", threads[i], current ? " (Current)" : "");
    System_StackCrawl::FormatFrames(text, addresses, found, static_cast<int>(i), label);
  }
  // The others stay stopped until their frames are named.
  suspender.Resume();
  return String::Duplicate(text.c_str());
}

}  // namespace Tarnwick::Debug
