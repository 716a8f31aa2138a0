// The process-wide symbol cache behind every address lookup.
//
// The cache is one vector of `Function` entries sorted by address: the
// symbols of every image segment that a lookup has needed so far, each
// segment closed by an end marker (an entry with a null name at the
// segment's last address), so an address past a segment's last symbol finds
// the marker and fails rather than borrowing a name from another image.
// Names live in a pool of 64 KiB blocks, copied once per symbol.
//
// Everything here runs under `s_getSymbolMutex` (a recursive library
// mutex); the lookups of Tarnwick/Debug/Symbols.h and of the crash
// diagnostics take it, the internal entries below expect it held.
#pragma once

#include "Tarnwick/Lock.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_StackCrawl {

struct Function {
  uint64_t address;
  const char* name;                 // in the pool; null for an end marker
  const char* demangled = nullptr;  // the demangler's answer, kept once had
};

// The lock of every symbol lookup (recursive, ready before anything runs).
extern Tarnwick::Lock::Mutex s_getSymbolMutex;

// Takes the lock within the time-out. Once a wait has run out (a thread
// suspended for a crash report may hold the lock for good), later calls
// only try it once, until one gets it again: a report then names nothing
// instead of waiting out every frame.
bool EnterSymbolLock(uint32_t timeoutMs) TW_TRY_ACQUIRE(true, s_getSymbolMutex);

// The image header (in memory) of the loaded image whose segment holds the
// address; its path, segment name and start. Null with empty outputs when
// no image holds it.
const void* FindOwnerOfPC(uint64_t address, const char** path, const char** segmentName, uint64_t* segmentStart);
// Adds the image's symbols of that segment to the cache. False when the
// file cannot be opened, is smaller than 4096 bytes, or holds no image of
// the processor.
bool CacheSymbolsFromImage(uint64_t segmentStart, const char* path, const char* segmentName, int32_t cpuType,
                           int32_t cpuSubtype) TW_REQUIRES(s_getSymbolMutex);
// Adds symbols found in an image held in memory (a file's bytes).
bool CacheSymbolsFromData(const uint8_t* data, size_t size, uint64_t segmentStart, const char* segmentName,
                          int32_t cpuType, int32_t cpuSubtype) TW_REQUIRES(s_getSymbolMutex);
// The entry naming the address: the last one not above it; null when there
// is none or it is an end marker.
Function* FindCachedFunction(uint64_t address) TW_REQUIRES(s_getSymbolMutex);
// "%s + %d" (name, distance) into the text; false when nothing names it.
bool GetCachedSymbol(uint64_t address, char* text, size_t size) TW_REQUIRES(s_getSymbolMutex);
// The pool's copy of a name (null when it is longer than a block).
const char* InternSymbolName(const char* name, size_t length) TW_REQUIRES(s_getSymbolMutex);
void FreeCachedSymbolTable() TW_REQUIRES(s_getSymbolMutex);

// Names the address (demangled) with its offset: the lookup behind
// `Tarnwick::Debug::GetSymbol` (Tarnwick/Debug/Symbols.h), taking the lock
// itself.
void GetSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
               uint32_t* extra) TW_EXCLUDES(s_getSymbolMutex);

// The raw (mangled) name naming the address and the symbol's address,
// caching the owning image's segment when needed. False when no name is
// found, or when the lock is not had within `lockTimeoutMs` (a crashed
// process's suspended thread may hold it). Takes the lock itself.
bool LookupSymbol(uint64_t address, char* name, size_t size, uint64_t* symbolAddress, uint32_t lockTimeoutMs)
    TW_EXCLUDES(s_getSymbolMutex);

// The processor type of an image header in memory (the host's for an ELF
// header of this machine), and its subtype.
int32_t ImageCpuType(const void* header);
int32_t ImageCpuSubtype(const void* header);

// The cache's entries, for tests.
size_t CachedEntryCount() TW_REQUIRES(s_getSymbolMutex);

}  // namespace System_StackCrawl
