// Named shared-memory mappings and their cross-process spin lock.
//
// Every process attached to a mapping keeps its id in the header's process
// table, and the use count counts attachments of all processes together. A
// process that dies without detaching leaves its entry behind; whoever walks
// the table next (an attach, or the detach that brings the count to 0)
// strikes it. When a newcomer finds no other live process listed, the data
// is nobody's and counts as fresh (result 1), whatever the use count says.
//
// A process counts as dead only when `kill(pid, 0)` fails with ESRCH: EPERM
// means it exists under another user. The lock word is changed only by
// compare-and-swap; the use count and table only while holding the lock.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"
#include "Tarnwick/Util/Digest.h"
#include "Tarnwick/Util/Hash.h"

namespace {

constexpr int kTableEntries = 64;

// The start of every shared object.
struct SharedHeader {
  // Lock-free, so the same word serves every process that maps it.
  std::atomic<int32_t> lock;
  int32_t useCount;
  int32_t processes[kTableEntries];
};
static_assert(sizeof(SharedHeader) == 264);
static_assert(std::atomic<int32_t>::is_always_lock_free);

// Digits of the canonical name used for the object's name: the target's
// shared-memory names are limited to 31 characters with the leading '/'.
constexpr size_t kNameDigits = 30;

size_t RoundToPages(size_t size) {
  const size_t page = static_cast<size_t>(getpagesize());
  return (size + page - 1) / page * page;
}

size_t HeaderArea() { return RoundToPages(sizeof(SharedHeader)); }

SharedHeader* HeaderOf(Tarnwick::Memory::MemoryMappingHandle& handle) {
  return static_cast<SharedHeader*>(handle.header);
}

int32_t LoadLockWord(const std::atomic<int32_t>* word) { return word->load(); }

// Only ESRCH says the process is gone; ids of 0 or below name no process.
bool ProcessIsGone(int32_t pid) { return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH; }

int32_t CurrentProcess() { return static_cast<int32_t>(getpid()); }

// Under the spin lock: strikes dead processes from the table, lists this one
// and counts the attachment. 1 when this process is the only live one and
// the mapping was not in use, 2 when it was, 0 (nothing changed but the
// strikes) when the table has no room for this process.
int RegisterProcess(SharedHeader& header, int32_t self) {
  int live = 0;
  int lastFree = -1;
  bool listed = false;
  for (int i = 0; i < kTableEntries; ++i) {
    int32_t& entry = header.processes[i];
    if (entry < 0 || ProcessIsGone(entry)) entry = 0;
    if (entry == 0) {
      lastFree = i;
      continue;
    }
    ++live;
    listed = listed || entry == self;
  }
  const bool added = !listed;
  if (added) {
    // Attaching unlisted would let a later newcomer take the data for fresh
    // while this process still uses it: refuse instead.
    if (lastFree < 0) return 0;
    header.processes[lastFree] = self;
    ++live;
  }
  int result = 2;
  if (live == 1) {
    if (added) header.useCount = 0;
    result = header.useCount == 0 ? 1 : 2;
  }
  ++header.useCount;
  return result;
}

}  // namespace

namespace Tarnwick::Memory {

bool GetCanonicalName(const char* name, uint32_t size, char* out) {
  if (out) out[0] = '\0';
  if (!name || !out) return false;
  char text[1024 + 16];
  String::Copy(text, name, 1024);
  String::ToLower(text);
  String::MakeUnivPath(text, text, 1024);
  const size_t length = String::Length(text);
  std::snprintf(text + length, sizeof text - length, "%u", size);

  Util::Digest<16> digest;
  Util::MD5::Hash(digest, text);
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = Util::itox(digest.bytes[i] >> 4);
    out[2 * i + 1] = Util::itox(digest.bytes[i]);
  }
  out[32] = '\0';
  return true;
}

MemoryMappingHandle* AttachToMemory(const char* objectName, uint32_t size) {
  if (!objectName || size == 0) return nullptr;
  auto* handle = new (std::nothrow) MemoryMappingHandle;
  if (!handle) return nullptr;
  handle->name = objectName;
  handle->size = size;
  handle->data = MAP_FAILED;
  handle->header = MAP_FAILED;

  const size_t headerArea = HeaderArea();
  const off_t length = static_cast<off_t>(headerArea) + size;
  handle->fd = shm_open(objectName, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
  struct stat info;
  // An object of another user's making is not ours to trust.
  const bool usable = handle->fd >= 0 && fstat(handle->fd, &info) == 0 && info.st_uid == geteuid() &&
                      (info.st_size >= length || ftruncate(handle->fd, length) == 0);
  if (usable) {
    handle->data = mmap(nullptr, RoundToPages(size), PROT_READ | PROT_WRITE, MAP_SHARED, handle->fd,
                        static_cast<off_t>(headerArea));
    handle->header = mmap(nullptr, headerArea, PROT_READ | PROT_WRITE, MAP_SHARED, handle->fd, 0);
  }
  if (!usable || handle->data == MAP_FAILED || handle->header == MAP_FAILED) {
    DeleteHandle(handle);
    return nullptr;
  }
  return handle;
}

void DeleteHandle(MemoryMappingHandle* handle) {
  if (!handle) return;
  if (handle->data != MAP_FAILED && handle->data != nullptr) munmap(handle->data, RoundToPages(handle->size));
  if (handle->header != MAP_FAILED && handle->header != nullptr) munmap(handle->header, HeaderArea());
  if (handle->fd >= 0) close(handle->fd);
  delete handle;
}

SpinLock::SpinLock(int32_t processId, MemoryMappingHandle& handle, uint32_t timeoutMs)
    : m_word(&HeaderOf(handle)->lock), m_id(processId) {
  const uint32_t start = Time::Milliseconds();
  for (;;) {
    if (Lock::Atomic::CompareAndSwap(0, m_id, m_word)) break;
    const int32_t holder = LoadLockWord(m_word);
    if (holder < 0) return;  // an invalid object has no lock to take
    if (ProcessIsGone(holder) && Lock::Atomic::CompareAndSwap(holder, m_id, m_word)) break;
    if (Time::Milliseconds() - start >= timeoutMs) return;
    usleep(0);
  }
  m_held = true;
}

SpinLock::~SpinLock() {
  if (m_held) Lock::Atomic::CompareAndSwap(m_id, 0, m_word);
}

int CreateMemoryMapping(const char* name, uint32_t size, MemoryMappingHandle*& handle) {
  handle = nullptr;
  char canonical[33];
  if (!GetCanonicalName(name, size, canonical)) return 0;
  char objectName[kNameDigits + 2] = "/";
  std::memcpy(objectName + 1, canonical, kNameDigits);
  objectName[kNameDigits + 1] = '\0';

  MemoryMappingHandle* attached = AttachToMemory(objectName, size);
  if (!attached) return 0;
  if (LoadLockWord(&HeaderOf(*attached)->lock) < 0) {
    // Marked invalid: start over with a new object of the same name.
    shm_unlink(objectName);
    DeleteHandle(attached);
    attached = AttachToMemory(objectName, size);
    if (!attached) return 0;
    if (LoadLockWord(&HeaderOf(*attached)->lock) < 0) {
      DeleteHandle(attached);
      return 0;
    }
  }

  int result = 0;
  {
    const int32_t self = CurrentProcess();
    SpinLock lock(self, *attached);
    if (lock.IsHeld()) result = RegisterProcess(*HeaderOf(*attached), self);
  }
  if (result == 0) {
    DeleteHandle(attached);
    return 0;
  }
  handle = attached;
  return result;
}

void* GetMemoryMappedAddress(MemoryMappingHandle*& handle) { return handle->data; }

void DeleteMemoryMapping(MemoryMappingHandle* handle) {
  if (!handle) return;
  {
    const int32_t self = CurrentProcess();
    SpinLock lock(self, *handle);
    if (lock.IsHeld()) {
      SharedHeader* header = HeaderOf(*handle);
      if (--header->useCount <= 0) {
        header->useCount = 0;
        bool empty = true;
        for (int32_t& entry : header->processes) {
          if (entry == self || entry < 0 || ProcessIsGone(entry)) entry = 0;
          empty = empty && entry == 0;
        }
        if (empty) shm_unlink(handle->name.c_str());
      }
    }
  }
  DeleteHandle(handle);
}

}  // namespace Tarnwick::Memory
