// Naming addresses: `GetSymbol` over the cache and the demangler, the
// frame form of it, the symbolizer count and the shutdown.
#include "System/Debug/Symbols/Demangler.h"
#include "System/Debug/Symbols/ImageFormats.h"
#include "System/Debug/Symbols/Images.h"
#include "System/Debug/Symbols/SymbolCache.h"
#include "System/Debug/Symbols/SymbolText.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/String.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace System_StackCrawl {

// Turns addresses into readable names and lets callers walk or search the loaded images. GetSymbol
// takes the symbol lock, finds the owning image, gets a "name + distance" text from the cache,
// loading the segment on a miss, has this function cut the distance off and then demangles the
// bare name. The image functions pass their state through the walk's context pointer and use
// neither the cache nor its lock. SymbolShutdown empties the demangler and the cache under the
// symbol lock, while the Symbolizer count has a small spin lock of its own.
void SplitSymbolOffset(char* text, uint32_t* offset) {
  const size_t length = Tarnwick::String::Length(text);
  // Searching from the end keeps a plus sign that belongs to the name: "operator+ + 12" splits
  // into "operator+" and 12.
  for (size_t i = length; i-- > 2;) {
    if (text[i] != '+') continue;
    const char* digits = text + i + 1;
    while (*digits == ' ') ++digits;
    // The number is read before the text is cut.
    if (offset) *offset = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
    text[text[i - 1] == ' ' ? i - 1 : i] = '\0';
    return;
  }
}

namespace {

// A lookup blocked this long by another (or by a thread stopped for a crash
// report while it held the lock) gives up with no name.
constexpr uint32_t kLockTimeoutMs = 10'000;

// 0 when free, 1 when held; it guards the count and the flag below.
std::atomic<int32_t> s_symbolizerLock{0};
// AddRef and AddWeakRef raise this same count, and Release lowers it for both.
int32_t s_symbolizerCount = 0;
bool s_symbolizerInitialised = false;

// Spins until the value goes from 0 to 1. A failed exchange writes the value it saw into expected,
// so that must go back to 0 before the next try, or the exchange would succeed on a held lock.
void LockSymbolizer() {
  int32_t expected = 0;
  while (!s_symbolizerLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}
// The release store pairs with the acquire above, so the next holder sees the count as it was
// left.
void UnlockSymbolizer() { s_symbolizerLock.store(0, std::memory_order_release); }

}  // namespace
}  // namespace System_StackCrawl

namespace System_StackCrawl {

void GetSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
               uint32_t* extra) {
  namespace Lock = Tarnwick::Lock;
  namespace String = Tarnwick::String;
  if (!name || nameSize == 0) return;
  // An empty name is how a caller learns of failure, as nothing is returned; it is therefore set
  // before the lock is tried.
  name[0] = '\0';
  if (module && moduleSize) module[0] = '\0';
  // Leaves offset and extra as they were, so callers should start them at 0.
  if (!EnterSymbolLock(kLockTimeoutMs)) return;
  const char* path = nullptr;
  const char* segmentName = nullptr;
  uint64_t segmentStart = 0;
  const void* header = FindOwnerOfPC(address, &path, &segmentName, &segmentStart);
  if (header && path && *path) {
    // The cache is asked first, so the image's file is opened on a miss alone.
    bool found = GetCachedSymbol(address, name, nameSize);
    if (!found && CacheSymbolsFromImage(segmentStart, path, segmentName, ImageCpuType(header), ImageCpuSubtype(header)))
      found = GetCachedSymbol(address, name, nameSize);
    if (!found) {
      name[0] = '\0';
      if (module && moduleSize) module[0] = '\0';
      if (offset) *offset = 0;
      if (extra) *extra = 0;
    } else {
      // The distance must go before the demangler runs, which is given the bare symbol and whose
      // answer is stored for every address in the function.
      SplitSymbolOffset(name, offset);
      // Each name is demangled once; its answer is kept with it.
      Function* entry = FindCachedFunction(address);
      if (entry && entry->demangled) {
        String::Copy(name, entry->demangled, nameSize);
      } else if (DemangleThroughFilter(name, nameSize) && entry) {
        // A success alone is stored. After a failed demangling, or when the pool has no room, the
        // field stays null and the next lookup tries again.
        entry->demangled = InternSymbolName(name, String::Length(name));
      }
    }
  }
  Lock::MutexLeave(s_getSymbolMutex);
}

}  // namespace System_StackCrawl

namespace Tarnwick::Debug {

using namespace System_StackCrawl;

void GetSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
               uint32_t* extra) {
  // The qualification is needed: the plain name would find this function itself and recurse
  // without end.
  System_StackCrawl::GetSymbol(address, name, nameSize, offset, module, moduleSize, extra);
}

void GetFunctionSymbolInfo(SFunctionSymbolInfo& info, uint64_t address, uint32_t flags) {
  info.shortName.Clear();
  info.name.Clear();
  info.module.Clear();
  info.offset = 0;
  info.line = 0;
  // Tested after the clearing, so the caller gets an empty record, not an old one, and no lock is
  // taken.
  if (flags & kTraceNoSymbols) return;
  char name[8192];
  char module[1024];
  // Starts at 0 because GetSymbol may return without writing it.
  uint32_t offset = 0;
  // An address without a symbol gives an empty name and offset 0; shortName and line keep their
  // cleared values either way.
  GetSymbol(address, name, sizeof name, &offset, module, sizeof module, nullptr);
  info.name.Assign(name);
  info.module.Assign(module);
  info.offset = offset;
}

// Both steps happen under one hold of the lock, so no lookup can run between them. A later lookup
// builds the cache anew.
void SymbolShutdown() {
  Lock::ScopedMutex lock(s_getSymbolMutex);
  StopDemangler();
  FreeCachedSymbolTable();
}

// Returns the count after the increase, taken under the lock so that another thread's change
// cannot slip in.
int32_t Symbolizer::AddRef() {
  LockSymbolizer();
  const int32_t count = ++s_symbolizerCount;
  if (!s_symbolizerInitialised) s_symbolizerInitialised = true;
  UnlockSymbolizer();
  return count;
}

int32_t Symbolizer::Release() {
  LockSymbolizer();
  const int32_t count = --s_symbolizerCount;
  // Weak references count here too: after AddRef and AddWeakRef the count is 2, and the flag falls
  // at the second Release.
  if (count == 0) s_symbolizerInitialised = false;
  UnlockSymbolizer();
  return count;
}

int32_t Symbolizer::AddWeakRef() {
  LockSymbolizer();
  const int32_t count = ++s_symbolizerCount;
  UnlockSymbolizer();
  return count;
}

}  // namespace Tarnwick::Debug

namespace Tarnwick::Debug {

namespace {

void Copy(const System_StackCrawl::LoadedImage& from, ImageInfo& to) {
  to.path = from.path;
  to.base = from.base;
  to.codeEnd = from.codeEnd;
  // The target's size sets the length, so the source array must be at least as long.
  std::memcpy(to.buildId, from.buildId, sizeof to.buildId);
  to.buildIdLength = from.buildIdLength;
  to.index = from.index;
}

// Carries the caller's callback and context through the single pointer the image walk offers.
struct ImageWalk {
  bool (*callback)(const ImageInfo&, void*);
  void* context;
};

}  // namespace

void EnumerateImages(bool (*callback)(const ImageInfo& image, void* context), void* context) {
  ImageWalk walk{callback, context};
  System_StackCrawl::ForEachImage(
      [](const System_StackCrawl::LoadedImage& loaded, void* data) {
        auto* w = static_cast<ImageWalk*>(data);
        ImageInfo image;
        Copy(loaded, image);
        // The caller's answer is passed on as the walk's own.
        return w->callback(image, w->context);
      },
      &walk);
}

bool FindImage(uint64_t address, ImageInfo& image) {
  System_StackCrawl::LoadedImage loaded;
  System_StackCrawl::ImageSegment segment;
  // On failure the caller's image is left untouched.
  if (!System_StackCrawl::FindImageSegment(address, loaded, segment)) return false;
  Copy(loaded, image);
  return true;
}

bool FindSymbol(uint64_t address, char* name, size_t size, uint64_t* symbolAddress, uint32_t lockTimeoutMs) {
  return System_StackCrawl::LookupSymbol(address, name, size, symbolAddress, lockTimeoutMs);
}

}  // namespace Tarnwick::Debug

namespace Tarnwick::Debug {

// Searches the image's file for a function of exactly this name and gives its address as loaded.
// The path must match the loader's spelling byte for byte. 0 stands for each kind of failure: bad
// arguments, a file that cannot be mapped, an image not loaded or a name not found.
uint64_t FindSymbolAddress(const char* imagePath, const char* name) {
  if (!imagePath || !name || !*name) return 0;
  struct Search {
    const char* path;
    const char* name;
    uint64_t found;
  } search{imagePath, name, 0};
  // Each load segment of the image, as loaded, is searched in the file.
  struct Segments {
    Search* search;
    const uint8_t* data;
    size_t size;
  };
  const int fd = ::open(imagePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  // Starting as failed lets an fstat error or an empty file leave by the same test as a failed
  // mmap.
  void* map = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && status.st_size > 0)
    map = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  // A mapping outlives its descriptor, so the file could be closed before this test.
  if (map == MAP_FAILED) return 0;
  Segments segments{&search, static_cast<const uint8_t*>(map), static_cast<size_t>(status.st_size)};
  System_StackCrawl::ForEachImage(
      [](const System_StackCrawl::LoadedImage& image, void* context) {
        auto* s = static_cast<Segments*>(context);
        if (std::strcmp(image.path, s->search->path) != 0) return true;
        // The file's load segments are numbered as the loader maps them.
        for (uint32_t index = 0; index < 64 && !s->search->found; ++index) {
          auto sink = [](void* data, uint64_t address, const char* name, size_t length) {
            auto* found = static_cast<Search*>(data);
            // The length is compared first because the reader's name comes with a length; "read"
            // thus cannot match "readv". The first match is kept.
            if (!found->found && std::strlen(found->name) == length && std::memcmp(found->name, name, length) == 0)
              found->found = address;
          };
          // The reader reports the segment's end here, which this search does not need.
          uint64_t ignored = 0;
          if (!System_StackCrawl::ReadElfFunctions(s->data, s->size, System_StackCrawl::kElfMachineX86_64, index,
                                                   System_StackCrawl::SegmentStart(image, index), sink, s->search,
                                                   &ignored))
            break;
        }
        // The image with this path has been searched, so the walk is told to stop, whether or not
        // the name was found.
        return false;
      },
      &segments);
  ::munmap(map, static_cast<size_t>(status.st_size));
  return search.found;
}

}  // namespace Tarnwick::Debug
