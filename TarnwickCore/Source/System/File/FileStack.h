// System_File::Stacked — the process-wide stack of file-system layers.
//
// Every file operation of the library is one parameter block (`FileParms`)
// run by `Execute` down a stack of layers (`Tarnwick::File::FileSystem`).
// A layer is a private copy of a 32-slot operation table plus a counted
// pointer to the layer below. `Execute` hands the block to the first layer,
// from the top down, whose slot for the block's operation is set; that
// layer's function serves the call or passes the same block on by calling
// `Execute` with its own `lower`.
//
// The live stack is the POSIX base layer over the null layer (which refuses
// everything but `shutdown`). It is built by the first operation: the holder
// starts with one lazy layer whose every slot builds the real stack, makes it
// the process-wide stack and runs the block on it. The streaming system keeps
// its own layer on top while streaming runs.
//
// Invariants:
// - A running call never meets a freed layer. Every layer that has been the
//   process-wide top is kept until `Reset`, and a layer's `lower` never
//   changes once it is built, so a call on the process-wide stack walks it
//   without counting; a call on any other stack holds a counted reference to
//   the layer it is at (one atomic increment and decrement per layer
//   visited), so popping that layer meanwhile does not free it. `Execute`
//   allocates nothing and never copies the block.
// - The process-wide top changes only through the operations below.
// - `Push`, `Pop`, `Hoist`, `Switch`, `SetStack` and `Reset` take no lock:
//   they must not race with each other on the same stack (the program pushes
//   and pops only when streaming starts and stops, and resets at module
//   shutdown). Two threads that arrive together at the first operation are
//   safe: one of them builds the live stack, the other uses it.
// - A slot function must not assume fields of the block other than those of
//   its operation are set, and reports failure by returning false after
//   setting the thread's last error where it has a reason to give; the null
//   and read-only layers decline silently.
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"

#include <atomic>
#include <cstdint>
#include <map>

namespace System_File::Stacked {

using Tarnwick::File::FileSystem;
using Tarnwick::File::FileSystemPtr;

// Operation codes: the byte offset of the slot, 4 × its index.
enum FileOp : uint32_t {
  kOpCheckSparseFileSupport = 0,
  kOpCd = 4,
  kOpClose = 8,
  kOpCreate = 12,
  kOpCwd = 16,
  kOpDirWalk = 20,
  kOpExists = 24,
  kOpFlush = 28,
  kOpGetFileInfo = 32,
  kOpGetFreeSpace = 36,
  kOpGetPos = 40,
  kOpGetRootChars = 44,
  kOpIsAbsPath = 48,
  kOpIsReadOnly = 52,
  kOpMakeAbsPath = 56,
  kOpMkdir = 60,
  kOpMove = 64,
  kOpCopy = 68,
  kOpOpen = 72,
  kOpRead = 76,
  kOpReadP = 80,
  kOpRmdir = 84,
  kOpSetCacheMode = 88,
  kOpSetEOF = 92,
  kOpSetFileInfo = 96,
  kOpSetPos = 100,
  kOpSetSparseFile = 104,
  kOpSetSparseRange = 108,
  kOpUnlink = 112,
  kOpWrite = 116,
  kOpWriteP = 120,
  kOpShutdown = 124,
};

// The slot index of an operation code.
constexpr int SlotOf(uint32_t op) { return static_cast<int>(op >> 2); }

// `FileParms::infoMask` of `setfileinfo`.
inline constexpr uint32_t kInfoMaskAttributes = 0x04;
inline constexpr uint32_t kInfoMaskModTime = 0x10;

// The parameter block of one operation. Callers build it on their own stack
// and set only `op` and the fields their operation reads; every other field
// holds whatever was there. A layer that re-issues a call with changed fields
// copies the whole block and changes its copy.
struct FileParms {
  uint32_t op;
  const char* path;
  const char* newPath;                  // move, copy: the destination
  Tarnwick::File::StreamRecord* stream;  // open: the new record (or one to fill)
  Tarnwick::File::FileInfo* info;       // getfileinfo, exists, setfileinfo
  Tarnwick::File::FileInfo infoBuffer;  // storage for `info`
  uint32_t infoMask;                    // setfileinfo: kInfoMask... bits
  uint32_t mode;                        // open: open mode; setcachemode: cache mode; dirwalk: don't follow links
  void* buffer;
  int32_t count;                        // bytes asked on entry, done on return
  int64_t offset;                       // readp/writep (-1: current position), setpos/seteof, results
  int64_t length;                       // setsparserange
  uint32_t origin;                      // setpos, seteof
  char* outBuffer;                      // cwd, makeabspath
  int32_t outSize;
  uint8_t createParents;                // mkdir, bit 0
  uint8_t resolveLinks;                 // makeabspath, bit 0
  void* context;                        // dirwalk
  Tarnwick::File::ProcessDirCallback callback;  // dirwalk
  uint8_t overwrite;                    // copy, bit 0
  uint8_t clearUmask;                   // mkdir, bit 0
  uint8_t sparse;                       // setsparsefile
  uint8_t sparseSupported;              // checksparsefilesupport: result, bit 0
  uint32_t flags;                       // read/write: the caller's flags, passed through
};

// Ready-made tables (constants; the streaming system owns `s_streamstack`).
extern const FileSystem::Functions s_fileinit;        // every slot builds the live stack
extern const FileSystem::Functions s_basestack;       // the POSIX base layer
extern const FileSystem::Functions s_nullstack;       // refuses everything but shutdown
extern const FileSystem::Functions s_latencystack;    // slows reads to a bandwidth
extern const FileSystem::Functions s_readonly_stack;  // refuses write and writep
extern const FileSystem::Functions s_streamstack;     // the streaming layer

// Runs the block's operation on the stack (Execute allocates nothing and does
// not copy the block). The serving function's result; false when no layer
// has the slot or the code is not one of the 32.
bool Execute(const FileSystemPtr& stack, FileParms* parms);

// The process-wide stack's pointer, inside its holder; the first call makes
// the holder with one lazy layer. Never null.
FileSystemPtr* GetStack();

// Builds a layer from the table on top of the stack.
void Push(FileSystemPtr& stack, const FileSystem::Functions* table);
void Push(const FileSystem::Functions* table);
// Removes the top layer when it was built from the table (compared by
// address); false, and nothing changes, otherwise.
bool Pop(FileSystemPtr& stack, const FileSystem::Functions* table);
bool Pop(const FileSystem::Functions* table);
// The first layer from the top built from the table; null when none.
FileSystemPtr Find(const FileSystemPtr& stack, const FileSystem::Functions* table);
FileSystemPtr Find(const FileSystem::Functions* table);

// When the top layer's slot is empty, moves each layer's function for the
// slot up one layer and clears the bottom layer's slot.
void Hoist(FileSystemPtr& stack, int slot);
void HoistAll(FileSystemPtr& stack);
// In every layer, a slot holding the old table's function for that slot gets
// the new table's function.
void SwitchOne(FileSystemPtr& stack, const FileSystem::Functions* oldTable,
               const FileSystem::Functions* newTable, int slot);
void SwitchAll(FileSystemPtr& stack, const FileSystem::Functions* oldTable,
               const FileSystem::Functions* newTable);
// `SwitchAll`, then every layer built from the old table counts as built
// from the new one. Layers change in place, for every holder.
void Switch(FileSystemPtr& stack, const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable);
void Switch(const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable);

// A new stack of fresh layers built from the source's layers' tables, in the
// same order (slots changed by Hoist or Switch are not carried over). Stored
// in and returned as `destination`.
FileSystemPtr& CopyStack(const FileSystemPtr& source, FileSystemPtr& destination);

// Exchanges the process-wide stack with `stack` (a null one stands for a
// fresh lazy stack); `stack` receives the previous process-wide stack.
void SetStack(FileSystemPtr& stack);

// Detaches the process-wide stack and frees its holder; the next `GetStack`
// starts a new lazy stack.
void Reset();

// The slot functions that pass a call to the layer below unchanged.
bool PassDown(const FileSystemPtr& self, FileParms* parms);

// ---- The latency layer ----------------------------------------------------
//
// Reads through it are charged to one process-wide debt at the bandwidth
// below, and the reader sleeps off what exceeds 10 ms; faster reads build a
// credit of at most one second. Timing and sleeping use the timer clock
// (System/Time/TimerClock.h). The values are shared without a lock.

extern std::atomic<int64_t> s_bytesPerSecond;          // 56888
extern std::atomic<int32_t> s_ReadAccessTimeMs;        // 0: a fixed delay per read
extern std::atomic<int64_t> s_ReadTimeAccumulatorNs;   // the debt (negative: credit)

// Charges one read of `bytes` that took `elapsedNs` and sleeps off the debt.
void DoReadLatency(int64_t bytes, int64_t elapsedNs);

// ---- The lock-and-map object ----------------------------------------------
//
// The streaming layer's table of open streamed files by inode id, under a
// recursive mutex. The file stack never uses it.
struct LockAndMap {
  using StreamMap = std::map<uint32_t, Tarnwick::File::StreamRecord*, std::less<uint32_t>,
                             Tarnwick::Memory::AllocSTL<std::pair<const uint32_t, Tarnwick::File::StreamRecord*>>>;

  Tarnwick::Lock::Mutex mutex;
  StreamMap map;

  // The object's mutex, the object made on first use (safe when two threads
  // arrive together); null only when the heap is exhausted.
  static Tarnwick::Lock::Mutex* Get();
  // The map of the object `Get` made (call `Get` first, and hold its mutex).
  static StreamMap& Map();
  // Empties the map, destroys the mutex and the object; nothing when there is
  // none. Must not race with users of the object.
  static void Release();
};

}  // namespace System_File::Stacked

namespace System_File {

// Module "Tarnwick::File" shutdown: runs `shutdown` through the whole
// process-wide stack (building it first if it was never used), then resets
// it.
void Shutdown();

// ---- Inode tables -----------------------------------------------------------
//
// The streaming system's inode ids of paths: `s_Inode` by the path text as
// the caller passed it, `s_InodeTracker` by the normalised path (absolute, no
// trailing separator, lower case). The streaming system makes both on first
// use and hands out the ids; both are guarded by the inode mutex.
using InodeMap = std::map<Tarnwick::string, uint32_t, std::less<Tarnwick::string>,
                          Tarnwick::Memory::AllocSTL<std::pair<const Tarnwick::string, uint32_t>>>;
extern InodeMap* s_Inode;
extern InodeMap* s_InodeTracker;

// The module "Tarnwick::Inode" (its registration object `s_usingInode` is
// built by the library's static initialiser).
class UsingInode {
 public:
  // The inode mutex: recursive, made on first use and never destroyed, so
  // the module's shutdown at process exit can still take it.
  static Tarnwick::Lock::Mutex& Mutex();
  // The module's start: records that "Tarnwick::File" depends on it.
  static bool Start();
  // The module's shutdown: deletes both inode maps and clears their globals.
  static void ShutdownProc();
};

// Under the inode mutex, empties both inode maps (the maps stay).
void ClearInodes();

}  // namespace System_File
