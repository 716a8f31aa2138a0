// The own process's threads as the task interface shows them: ids and
// their list, names, the tracer check, alternate signal stacks, fault-safe
// memory reads, and the registers of a signal's user context.
#include "exceptions/Threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace Platform::Exceptions {

namespace {

// The full names given to `SetThreadName`, by thread; a slot is claimed by
// writing its thread id, and a name is complete once `ready` is set.
struct NameSlot {
  std::atomic<ThreadPort> thread{0};
  std::atomic<uint32_t> ready{0};
  char name[128];
};
constexpr size_t kNameSlots = 256;
NameSlot g_names[kNameSlots];

// Reads a small file of /proc whole (at most size − 1 bytes); its length,
// or -1. Signal-safe.
ssize_t ReadProcFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[used] = '\0';
  return static_cast<ssize_t>(used);
}

// Decimal text of a thread id into the end of a /proc path. Signal-safe.
void TaskPath(ThreadPort thread, const char* leaf, char* path, size_t size) {
  char digits[16];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + thread % 10);
    thread /= 10;
  } while (thread && n < sizeof digits);
  const char prefix[] = "/proc/self/task/";
  size_t at = 0;
  for (const char* c = prefix; *c && at + 1 < size; ++c) path[at++] = *c;
  while (n && at + 1 < size) path[at++] = digits[--n];
  for (const char* c = leaf; *c && at + 1 < size; ++c) path[at++] = *c;
  path[at] = '\0';
}

void CopyText(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t n = 0;
  while (text[n] && n + 1 < size) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = '\0';
}

// Alternate stacks: mapped with a guard page below, unmapped at the
// thread's end.
constexpr size_t kAltStackSize = 256 * 1024;
pthread_key_t g_altStackKey;
std::once_flag g_altStackKeyOnce;

void FreeAltStack(void* base) {
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  ::sigaltstack(&none, nullptr);
  ::munmap(base, kAltStackSize + static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace

ThreadPort CurrentThread() { return static_cast<ThreadPort>(::syscall(SYS_gettid)); }
ThreadPort MainThread() { return static_cast<ThreadPort>(::getpid()); }
pid_t ProcessID() { return ::getpid(); }

bool ListThreads(ThreadPort* threads, size_t capacity, size_t& count) {
  count = 0;
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      if (name[0] >= '0' && name[0] <= '9') {
        ThreadPort id = 0;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) id = id * 10 + static_cast<ThreadPort>(*c - '0');
        if (count < capacity) threads[count] = id;
        ++count;
      }
      if (length == 0) break;
      at += length;
    }
  }
  ::close(fd);
  return true;
}

void SetThreadName(const char* name) {
  if (!name) name = "";
  char kernelName[16];
  CopyText(kernelName, sizeof kernelName, name);
  ::pthread_setname_np(::pthread_self(), kernelName);

  const ThreadPort self = CurrentThread();
  NameSlot* slot = nullptr;
  for (NameSlot& candidate : g_names) {
    if (candidate.thread.load(std::memory_order_acquire) == self) {
      slot = &candidate;
      break;
    }
  }
  for (size_t i = 0; !slot && i < kNameSlots; ++i) {
    ThreadPort free = 0;
    if (g_names[i].thread.compare_exchange_strong(free, self)) slot = &g_names[i];
  }
  if (!slot) return;
  slot->ready.store(0, std::memory_order_release);
  CopyText(slot->name, sizeof slot->name, name);
  slot->ready.store(1, std::memory_order_release);
}

bool GetThreadName(ThreadPort thread, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  char path[64];
  TaskPath(thread, "/comm", path, sizeof path);
  char comm[32];
  const ssize_t length = ReadProcFile(path, comm, sizeof comm);
  if (length < 0) return false;
  if (length > 0 && comm[length - 1] == '\n') comm[length - 1] = '\0';
  for (const NameSlot& slot : g_names) {
    if (slot.thread.load(std::memory_order_acquire) != thread || !slot.ready.load(std::memory_order_acquire)) continue;
    // A thread id comes round again once its thread has ended: the full
    // name counts only while the kernel's still begins it.
    if (std::strncmp(slot.name, comm, 15) == 0) {
      CopyText(buffer, size, slot.name);
      return true;
    }
    break;
  }
  // An unnamed thread carries the program's name; only a given name counts.
  char programComm[32];
  if (ReadProcFile("/proc/self/comm", programComm, sizeof programComm) > 0 && thread != MainThread()) {
    const size_t n = std::strlen(programComm);
    if (n && programComm[n - 1] == '\n') programComm[n - 1] = '\0';
    if (std::strcmp(programComm, comm) == 0) return true;
  }
  if (thread == MainThread()) return true;
  CopyText(buffer, size, comm);
  return true;
}

bool IsBeingTraced() {
  char status[4096];
  if (ReadProcFile("/proc/self/status", status, sizeof status) <= 0) return false;
  const char* line = std::strstr(status, "TracerPid:");
  if (!line) return false;
  line += 10;
  while (*line == ' ' || *line == '\t') ++line;
  return *line >= '1' && *line <= '9';
}

bool PrepareThread() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  std::call_once(g_altStackKeyOnce, [] { ::pthread_key_create(&g_altStackKey, FreeAltStack); });
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* base = ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  ::mprotect(base, page, PROT_NONE);  // overflowing the alternate stack faults instead of corrupting
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, kAltStackSize + page);
    return false;
  }
  ::pthread_setspecific(g_altStackKey, base);
  return true;
}

bool ReadMemory(uint64_t address, void* buffer, size_t length) {
  if (length == 0) return true;
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), length};
  const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(length);
}

bool IsReadable(uint64_t address) {
  char byte;
  return ReadMemory(address, &byte, 1);
}

namespace {

// The C library's trampoline, learnt from a handler installed through it;
// 0 while unknown. The kernel's flag that says an action names it (the C
// library sets it on every action and does not export its name).
std::atomic<uint64_t> g_trampoline{0};
constexpr int kRestorerFlag = 0x04000000;

uint64_t KnownTrampoline() {
  uint64_t known = g_trampoline.load(std::memory_order_acquire);
  if (known) return known;
  struct sigaction current {};
  if (::sigaction(FreezeSignal(), nullptr, &current) == 0 && (current.sa_flags & kRestorerFlag) &&
      current.sa_restorer) {
    known = reinterpret_cast<uint64_t>(current.sa_restorer);
    g_trampoline.store(known, std::memory_order_release);
  }
  return known;
}

}  // namespace

bool IsSignalTrampoline(uint64_t pc) {
  if (!pc) return false;
  if (const uint64_t known = KnownTrampoline()) return pc == known;
  // mov $15, %rax (rt_sigreturn); syscall
  static const unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  unsigned char code[sizeof kCode];
  return ReadMemory(pc, code, sizeof code) && std::memcmp(code, kCode, sizeof kCode) == 0;
}

bool ReadSignalFrame(uint64_t returnSlot, uint64_t& pc, uint64_t& sp, uint64_t& fp) {
  // The kernel's frame: the return address, then the user context.
  const uint64_t context = returnSlot + 8;
  const uint64_t gregs = context + offsetof(ucontext_t, uc_mcontext) + offsetof(mcontext_t, gregs);
  return ReadMemory(gregs + REG_RIP * sizeof(greg_t), &pc, sizeof pc) &&
         ReadMemory(gregs + REG_RSP * sizeof(greg_t), &sp, sizeof sp) &&
         ReadMemory(gregs + REG_RBP * sizeof(greg_t), &fp, sizeof fp);
}

void SaveContext(const void* ucontext, SavedThread& saved) {
  const auto* context = static_cast<const ucontext_t*>(ucontext);
  const greg_t* g = context->uc_mcontext.gregs;
  ThreadState& t = saved.thread;
  t.rax = static_cast<uint64_t>(g[REG_RAX]);
  t.rbx = static_cast<uint64_t>(g[REG_RBX]);
  t.rcx = static_cast<uint64_t>(g[REG_RCX]);
  t.rdx = static_cast<uint64_t>(g[REG_RDX]);
  t.rdi = static_cast<uint64_t>(g[REG_RDI]);
  t.rsi = static_cast<uint64_t>(g[REG_RSI]);
  t.rbp = static_cast<uint64_t>(g[REG_RBP]);
  t.rsp = static_cast<uint64_t>(g[REG_RSP]);
  t.r8 = static_cast<uint64_t>(g[REG_R8]);
  t.r9 = static_cast<uint64_t>(g[REG_R9]);
  t.r10 = static_cast<uint64_t>(g[REG_R10]);
  t.r11 = static_cast<uint64_t>(g[REG_R11]);
  t.r12 = static_cast<uint64_t>(g[REG_R12]);
  t.r13 = static_cast<uint64_t>(g[REG_R13]);
  t.r14 = static_cast<uint64_t>(g[REG_R14]);
  t.r15 = static_cast<uint64_t>(g[REG_R15]);
  t.rip = static_cast<uint64_t>(g[REG_RIP]);
  t.rflags = static_cast<uint64_t>(g[REG_EFL]);
  // cs, gs, fs and ss, 16 bits each, packed into one word.
  const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  t.cs = static_cast<uint16_t>(segments);
  t.gs = static_cast<uint16_t>(segments >> 16);
  t.fs = static_cast<uint16_t>(segments >> 32);
  t.ss = static_cast<uint16_t>(segments >> 48);

  saved.exception.trapno = static_cast<uint64_t>(g[REG_TRAPNO]);
  saved.exception.err = static_cast<uint64_t>(g[REG_ERR]);
  saved.exception.faultAddress = static_cast<uint64_t>(g[REG_CR2]);

  const _libc_fpstate* fp = context->uc_mcontext.fpregs;
  saved.hasFloat = fp != nullptr;
  if (fp) {
    FloatState& f = saved.fpu;
    f.fcw = fp->cwd;
    f.fsw = fp->swd;
    f.ftw = fp->ftw;
    f.fop = fp->fop;
    f.fip = fp->rip;
    f.fdp = fp->rdp;
    f.mxcsr = fp->mxcsr;
    f.mxcsrMask = fp->mxcr_mask;
    std::memcpy(f.st, fp->_st, sizeof f.st);
    std::memcpy(f.xmm, fp->_xmm, sizeof f.xmm);
  } else {
    std::memset(&saved.fpu, 0, sizeof saved.fpu);
  }
}

void RestoreContext(const ThreadState& t, void* ucontext) {
  greg_t* g = static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs;
  g[REG_RAX] = static_cast<greg_t>(t.rax);
  g[REG_RBX] = static_cast<greg_t>(t.rbx);
  g[REG_RCX] = static_cast<greg_t>(t.rcx);
  g[REG_RDX] = static_cast<greg_t>(t.rdx);
  g[REG_RDI] = static_cast<greg_t>(t.rdi);
  g[REG_RSI] = static_cast<greg_t>(t.rsi);
  g[REG_RBP] = static_cast<greg_t>(t.rbp);
  g[REG_RSP] = static_cast<greg_t>(t.rsp);
  g[REG_R8] = static_cast<greg_t>(t.r8);
  g[REG_R9] = static_cast<greg_t>(t.r9);
  g[REG_R10] = static_cast<greg_t>(t.r10);
  g[REG_R11] = static_cast<greg_t>(t.r11);
  g[REG_R12] = static_cast<greg_t>(t.r12);
  g[REG_R13] = static_cast<greg_t>(t.r13);
  g[REG_R14] = static_cast<greg_t>(t.r14);
  g[REG_R15] = static_cast<greg_t>(t.r15);
  g[REG_RIP] = static_cast<greg_t>(t.rip);
  g[REG_EFL] = static_cast<greg_t>(t.rflags);
}

}  // namespace Platform::Exceptions
