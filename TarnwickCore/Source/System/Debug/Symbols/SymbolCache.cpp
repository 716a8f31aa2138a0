// The symbol cache: owners of addresses, image files mapped for their
// symbols, the sorted entries and their name pool.
#include "System/Debug/Symbols/SymbolCache.h"

#include "System/Debug/Stack/Backtrace.h"
#include "System/Debug/Symbols/ImageFormats.h"
#include "System/Debug/Symbols/Images.h"
#include "Tarnwick/String.h"
#include "exceptions/Threads.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace System_StackCrawl {

// Finds the symbol covering an address in one address-sorted vector that is filled on demand, one
// image segment at a time. On a miss the owning image's file is mapped, a format reader passes
// each function to Collect, and the batch is closed with an end marker and merged; the lookup is
// then repeated. The vector, the name pool and the pool's tail are shared by every thread and
// guarded by this mutex. A pointer to an entry holds until the next merge, a pooled name until
// FreeCachedSymbolTable, so results are copied out before the lock is left.
Tarnwick::Lock::Mutex s_getSymbolMutex{PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP};

namespace {

// Atomic because EnterSymbolLock reads and sets it without holding the mutex.
std::atomic<bool> s_lockStuck{false};

// Also the longest name the pool takes, its terminating null included.
constexpr size_t kPoolBlockSize = 65536;
constexpr size_t kMinimumImageSize = 4096;

// Null until first needed and again after FreeCachedSymbolTable, so users must go through
// CheckCreateCachedSymbolTable or test for null.
std::vector<Function>* s_cachedSymbolTables TW_GUARDED_BY(s_getSymbolMutex) = nullptr;
std::vector<char*>* internstringbuf TW_GUARDED_BY(s_getSymbolMutex) = nullptr;
// The next free byte of the newest block, null while there is no block.
char* internstringbuftail TW_GUARDED_BY(s_getSymbolMutex) = nullptr;

std::vector<Function>& CheckCreateCachedSymbolTable() TW_REQUIRES(s_getSymbolMutex) {
  if (!s_cachedSymbolTables) s_cachedSymbolTables = new std::vector<Function>();
  return *s_cachedSymbolTables;
}

// Gathers one segment's symbols apart from the cache, so a reader that fails halfway leaves the
// cache as it was.
struct Collected {
  std::vector<Function> entries;
  bool failed = false;
};

// Reached through a function pointer, where the compiler's lock analysis cannot follow, hence the
// exemption.
void Collect(void* context, uint64_t address, const char* name, size_t length) TW_NO_THREAD_SAFETY_ANALYSIS {
  // Called under the lock by the readers the cache drives.
  auto* collected = static_cast<Collected*>(context);
  const char* copy = InternSymbolName(name, length);
  // A name the pool cannot take costs this one symbol; the reader carries on with the next.
  if (!copy) return;
  collected->entries.push_back(Function{address, copy, nullptr});
}

// Sorts the segment's new entries and merges them into the cache.
void Merge(std::vector<Function>& added) TW_REQUIRES(s_getSymbolMutex) {
  auto byAddress = [](const Function& a, const Function& b) { return a.address < b.address; };
  // Stability decides between equal addresses: they keep the reader's order, and
  // FindCachedFunction takes the last of them.
  std::stable_sort(added.begin(), added.end(), byAddress);
  std::vector<Function>& cache = CheckCreateCachedSymbolTable();
  // Kept as an index because the insert may move the vector's storage. It marks where the old
  // sorted run ends and the new one begins, as inplace_merge needs.
  const size_t before = cache.size();
  cache.insert(cache.end(), added.begin(), added.end());
  std::inplace_merge(cache.begin(), cache.begin() + static_cast<ptrdiff_t>(before), cache.end(), byAddress);
}

}  // namespace

bool EnterSymbolLock(uint32_t timeoutMs) {
  // After one wait has run out, later calls try with time-out 0. A 40-frame report with a 10
  // second time-out thus loses 10 seconds once, not 400.
  if (!Tarnwick::Lock::MutexEnter(s_lockStuck.load(std::memory_order_acquire) ? 0 : timeoutMs, s_getSymbolMutex)) {
    s_lockStuck.store(true, std::memory_order_release);
    return false;
  }
  // Getting the lock shows that it is moving again, so later calls wait their full time-out.
  s_lockStuck.store(false, std::memory_order_release);
  return true;
}

const char* InternSymbolName(const char* name, size_t length) {
  if (length + 1 > kPoolBlockSize) return nullptr;
  if (!internstringbuf) internstringbuf = new std::vector<char*>();
  // A new block starts when the name would reach the end of the current one: with the tail at byte
  // 65530, a 5-letter name needs 6 bytes, reaches 65536 and goes to a new block. The rest of the
  // old block stays unused. back() is safe to call here because a non-null tail means at least one
  // block exists.
  if (!internstringbuftail || internstringbuftail + length + 1 >= internstringbuf->back() + kPoolBlockSize) {
    char* block = new (std::nothrow) char[kPoolBlockSize];
    // The old block and tail are untouched, so a shorter name may still fit later.
    if (!block) return nullptr;
    internstringbuf->push_back(block);
    internstringbuftail = block;
  }
  char* copy = internstringbuftail;
  // The source needs no terminating null, as names may come straight from a mapped string table.
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  internstringbuftail += length + 1;
  return copy;
}

// Table and pool go together because the entries point into the pool. With the pointers back at
// null, a later lookup starts a new cache.
void FreeCachedSymbolTable() {
  delete s_cachedSymbolTables;
  s_cachedSymbolTables = nullptr;
  if (internstringbuf) {
    for (char* block : *internstringbuf) delete[] block;
    delete internstringbuf;
  }
  internstringbuf = nullptr;
  internstringbuftail = nullptr;
}

size_t CachedEntryCount() { return s_cachedSymbolTables ? s_cachedSymbolTables->size() : 0; }

const void* FindOwnerOfPC(uint64_t address, const char** path, const char** segmentName, uint64_t* segmentStart) {
  // Each output is optional and is cleared first, so a failed search leaves no old values behind.
  if (path) *path = nullptr;
  if (segmentName) *segmentName = nullptr;
  if (segmentStart) *segmentStart = 0;
  LoadedImage image;
  ImageSegment segment;
  if (!FindImageSegment(address, image, segment)) return nullptr;
  if (path) *path = image.path;
  if (segmentName) *segmentName = SegmentName(segment.index);
  if (segmentStart) *segmentStart = segment.start;
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(image.base));
}

int32_t ImageCpuType(const void* header) {
  // The header of a loaded image is readable; a foreign one counts as none.
  uint8_t bytes[sizeof(Elf64_Ehdr)];
  // ReadMemory reports an unreadable address as a failure, which gives processor type 0.
  if (!header || !Platform::Exceptions::ReadMemory(reinterpret_cast<uintptr_t>(header), bytes, sizeof bytes)) return 0;
  const int32_t machine = ElfMachine(bytes, sizeof bytes);
  if (machine == kElfMachineX86_64) return CPU_TYPE_X86_64;
  if (machine == EM_386) return CPU_TYPE_X86;
  // With type 0 CacheSymbolsFromData finds no ELF machine to read for and returns false.
  return 0;
}

int32_t ImageCpuSubtype(const void* header) { return ImageCpuType(header) == CPU_TYPE_X86_64 ? 3 : 0; }

bool CacheSymbolsFromData(const uint8_t* data, size_t size, uint64_t segmentStart, const char* segmentName,
                          int32_t cpuType, int32_t cpuSubtype) {
  Collected collected;
  uint64_t segmentEnd = 0;
  bool read = false;
  // A negative answer means the bytes are not ELF, and they are then tried as a Mach-O image.
  if (ElfMachine(data, size) >= 0) {
    const int32_t index = SegmentIndex(segmentName);
    const uint16_t machine = cpuType == CPU_TYPE_X86_64 ? kElfMachineX86_64 : cpuType == CPU_TYPE_X86 ? EM_386 : 0;
    read = index >= 0 && machine &&
           ReadElfFunctions(data, size, machine, static_cast<uint32_t>(index), segmentStart, Collect, &collected,
                            &segmentEnd);
  } else {
    size_t offset = 0, available = 0;
    // The order matters: GetMachHeader sets the offset and length of the fitting image, which the
    // second call reads.
    read = GetMachHeader(data, size, cpuType, cpuSubtype, offset, available) &&
           CacheSymbolsWithMachHeader(data + offset, available, segmentStart, segmentName, cpuType, cpuSubtype, Collect,
                                      &collected, &segmentEnd);
  }
  // The gathered entries are dropped here, though their names stay in the pool until it is freed.
  if (!read) return false;
  // The marker bounds the segment's last symbol. With functions at 0x1000 and 0x1200 and the end
  // at 0x1800, address 0x1250 finds the second function, while 0x1900 lands on the marker and gets
  // no name.
  collected.entries.push_back(Function{segmentEnd, nullptr, nullptr});
  Merge(collected.entries);
  return true;
}

bool CacheSymbolsFromImage(uint64_t segmentStart, const char* path, const char* segmentName, int32_t cpuType,
                           int32_t cpuSubtype) {
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool added = false;
  // Directories and devices are turned away before mapping, and the size is compared unsigned at
  // full width.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<uint64_t>(status.st_size) >= kMinimumImageSize) {
    const size_t size = static_cast<size_t>(status.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The mapping can go right after this call, because Collect has copied the names into the
      // pool.
      added =
          CacheSymbolsFromData(static_cast<const uint8_t*>(map), size, segmentStart, segmentName, cpuType, cpuSubtype);
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return added;
}

Function* FindCachedFunction(uint64_t address) {
  if (!s_cachedSymbolTables || s_cachedSymbolTables->empty()) return nullptr;
  std::vector<Function>& cache = *s_cachedSymbolTables;
  // Finds the first entry above the address, so the one before it is the last at or below. With
  // entries at 0x1000 and 0x1200, address 0x1200 itself yields the second.
  auto after = std::upper_bound(cache.begin(), cache.end(), address,
                                [](uint64_t value, const Function& entry) { return value < entry.address; });
  if (after == cache.begin()) return nullptr;
  Function& entry = *(after - 1);
  return entry.name && *entry.name ? &entry : nullptr;
}

bool GetCachedSymbol(uint64_t address, char* text, size_t size) {
  const Function* entry = FindCachedFunction(address);
  if (!entry) return false;
  // Address 0x1212 in a function "main" at 0x1200 gives "main + 18", the form SplitSymbolOffset
  // takes apart.
  Tarnwick::String::Format(text, size, "%s + %d", entry->name, static_cast<int>(address - entry->address));
  return true;
}

bool LookupSymbol(uint64_t address, char* name, size_t size, uint64_t* symbolAddress, uint32_t lockTimeoutMs) {
  // Cleared before the lock is tried, so a time-out also leaves an empty name and address 0.
  if (name && size) name[0] = '\0';
  if (symbolAddress) *symbolAddress = 0;
  if (!EnterSymbolLock(lockTimeoutMs)) return false;
  bool found = false;
  const char* path = nullptr;
  const char* segmentName = nullptr;
  uint64_t segmentStart = 0;
  // The owner is looked up before the cache, so an address in no loaded image cannot pick up the
  // nearest cached name.
  const void* header = FindOwnerOfPC(address, &path, &segmentName, &segmentStart);
  if (header && path && *path) {
    const Function* entry = FindCachedFunction(address);
    // The file is read on a miss alone, and the search must run again because the merge has added
    // to the table.
    if (!entry && CacheSymbolsFromImage(segmentStart, path, segmentName, ImageCpuType(header), ImageCpuSubtype(header)))
      entry = FindCachedFunction(address);
    if (entry) {
      // Copied while the lock is held, since another thread's merge could move the entry
      // afterwards.
      Tarnwick::String::Copy(name, entry->name, size);
      if (symbolAddress) *symbolAddress = entry->address;
      found = true;
    }
  }
  Tarnwick::Lock::MutexLeave(s_getSymbolMutex);
  return found;
}

}  // namespace System_StackCrawl
