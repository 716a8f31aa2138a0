// The table-driven back-tracer: a stack walk that reads a task's memory
// through a read hook and knows, per processor, how to find the first
// frame, whether an address is plausible code, where a frame keeps its
// return address and how to cross a signal handler's frame.
//
// Rows of `kArchitectures`: 32-bit and 64-bit PowerPC (never selected on
// this host), 32-bit Intel, and x86-64, the host's own. `GetTaskArch` picks
// the row of the running processor (`NXGetLocalArchInfo`) whose 64-bit flag
// matches whether the task has memory at or above 4 GiB. A walk over a row
// other than its task's is refused.
//
// Records carry flags: kMoreBTFrameBadFP (the last frame, or one whose
// caller cannot be followed), kMoreBTPCBadFlag (the instruction address is
// not valid) and kMoreBTSignalHandlerMask (a signal-handler frame).
//
// Errors are the target's error numbers, kept as they are so that callers
// see the same values everywhere: 22 (no row, release not understood), 12
// (no memory for the thread state), 45 (cross-architecture walk), 78 (the
// PowerPC rows' first frame), 5 (a short read).
//
// Tests drive the rows over simulated memory: a `MoreBTTask` of their own
// and `SetLocalArchInfo`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

inline constexpr int kErrIO = 5;
inline constexpr int kErrNoMemory = 12;
inline constexpr int kErrInvalid = 22;
inline constexpr int kErrNotSupported = 45;
inline constexpr int kErrNotImplemented = 78;

inline constexpr uint32_t kMoreBTFrameBadFP = 1;
inline constexpr uint32_t kMoreBTPCBadFlag = 2;
inline constexpr uint32_t kMoreBTSignalHandlerMask = 4;

inline constexpr int32_t CPU_TYPE_X86 = 7;
inline constexpr int32_t CPU_TYPE_X86_64 = 0x01000007;
inline constexpr int32_t CPU_TYPE_POWERPC = 18;
inline constexpr int32_t CPU_TYPE_POWERPC64 = 0x01000012;
inline constexpr int32_t kLittleEndian = 1;
inline constexpr int32_t kBigEndian = 2;

struct MoreBTFrame {
  uint64_t pc;
  uint64_t fp;
  uint32_t flags;
};

// The processor the program runs on.
struct NXArchInfo {
  const char* name;
  int32_t cputype;
  int32_t cpusubtype;
  int32_t byteorder;
};
const NXArchInfo* NXGetLocalArchInfo();
// Replaces what `NXGetLocalArchInfo` answers (null: the host again).
void SetLocalArchInfo(const NXArchInfo* info);

// A task whose memory a walk reads.
struct MoreBTTask {
  // Copies `size` bytes from the address; 0, or an error number.
  int (*read)(void* self, uint64_t address, void* buffer, size_t size);
  // Whether the task has a memory region at or above 4 GiB.
  bool (*hasHighMemory)(void* self);
  // Whether the address lies in the signal trampoline.
  bool (*inSignalTrampoline)(void* self, uint64_t pc);
  void* self;
};
// The own process.
const MoreBTTask& MachTaskSelf();

struct MoreBTContext;

struct MoreBTArchInfo {
  int32_t cpuType;
  int32_t cpuSubtype;  // 0 matches any
  uint32_t is64Bit;
  int32_t byteOrder;
  uint64_t stackAlignMask;
  int (*leafHandler)(MoreBTContext& context, uint64_t& pc, uint64_t& fp);
  bool (*validPC)(MoreBTContext& context, uint64_t pc);
  int (*nextPC)(MoreBTContext& context, uint64_t fp, uint64_t& pc);
  // `lowerFp` is the frame below the signal frame (the handler's own).
  int (*crossSignalFrame)(MoreBTContext& context, uint64_t pc, uint64_t fp, uint64_t lowerFp, uint64_t& nextPc,
                          uint64_t& nextFp);
  int32_t stateFlavor;
  uint32_t stateWords;  // 32-bit words
};
// Three rows of the target, the host's row and an all-zero terminator.
extern const MoreBTArchInfo kArchitectures[5];

struct MoreBTContext {
  const MoreBTArchInfo* arch;
  const MoreBTTask* task;
  const void* threadState;
  int (*readBytes)(MoreBTContext& context, uint64_t address, void* buffer, size_t size);
  uint32_t refCon;
  bool swapBytes;
  uint64_t stackBottom;
  uint64_t stackTop;
  MoreBTFrame* frames;
  size_t frameCountLimit;
  size_t frameCount;
};

// The row for the task, or null.
const MoreBTArchInfo* GetTaskArch(const MoreBTTask& task);
// Reads an address (8 bytes on a 64-bit row, else 4, zero-extended), in the
// row's byte order.
int ReadAddr(MoreBTContext& context, uint64_t address, uint64_t& value);
// Appends {pc, 0, kMoreBTFrameBadFP} when there is room; always counts it.
void AddFrame(MoreBTContext& context, uint64_t pc);

// The walk itself; `count` receives the frames found (also those that did
// not fit). 0, or an error number.
int MoreBacktraceMach(const MoreBTArchInfo* arch, const MoreBTTask& task, const void* threadState, uint64_t stackBottom,
                      uint64_t stackTop, MoreBTFrame* frames, size_t capacity, size_t* count);
// The calling thread, from inside this routine.
int MoreBacktraceMachSelf(uint64_t stackBottom, uint64_t stackTop, MoreBTFrame* frames, size_t capacity, size_t* count);
// The calling thread by the quick walk: return addresses while frame
// pointers stay at least 4096 and aligned; no validity or signal handling.
int FasterBacktraceMachSelf(MoreBTFrame* frames, size_t capacity, size_t* count);
// Another thread, from its registers (it must be suspended).
int MoreBacktraceMachThread(const MoreBTTask& task, uint32_t thread, uint64_t stackBottom, uint64_t stackTop,
                            MoreBTFrame* frames, size_t capacity, size_t* count);

// The instruction addresses of a thread (0: the calling one) after `skip`.
void StackCrawlNoSymbols(uint32_t flags, uint64_t* addresses, uint32_t& count, uint32_t thread, int32_t skip);
// The crawl's second half, over the frames a walk found: trailing frames
// that cannot be followed are dropped (one stays), a frame after a signal
// frame whose address is not valid gets the signalling address (unless the
// fast walker found them), the output starts two frames after the one
// running under `ownFrame` (0: at the first) and after `skip`, and at most
// `count` addresses are copied.
void FinishCrawl(MoreBTFrame* frames, size_t found, uint32_t flags, uint64_t signaling, uint64_t ownFrame, int32_t skip,
                 uint64_t* addresses, uint32_t& count);

// The running system's release, read once.
struct OSRelease {
  int major, minor, patch;
};
int ReadOSRelease(OSRelease& release);

}  // namespace System_StackCrawl

namespace System_Debug {
// The instruction address of the last signal, written by the signal
// handler; 0 when none.
uint64_t SignalingFunction();
void SetSignalingFunction(uint64_t address);
}  // namespace System_Debug
