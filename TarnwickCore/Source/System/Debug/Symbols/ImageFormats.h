// Reading the function symbols of image files: ELF (64-bit, little-endian,
// the host's) and the target's Mach-O (32-bit thin files in either byte
// order, and fat files holding several).
//
// The readers are pure code over the bytes of a whole file (mapped or
// built by a test): every offset, count and size read from the file is
// checked against the data before it is used, so any input is safe. They
// report each qualifying symbol of one segment to a sink, relocated so
// that the segment starts where it is loaded, and the segment's end (its
// last address). Nothing here allocates or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_StackCrawl {

// One symbol: its address in the running process and its name (not
// terminated; `length` bytes).
using SymbolSink = void (*)(void* context, uint64_t address, const char* name, size_t length);

inline constexpr uint16_t kElfMachineX86_64 = 62;

// The ELF file's machine (e_machine), or -1 when the data is no 64-bit
// little-endian ELF file.
int32_t ElfMachine(const uint8_t* data, size_t size);
// The function symbols (symbol table, else dynamic symbols) that lie in the
// file's load segment number `segmentIndex` (counting PT_LOAD headers from
// 0), that segment loaded at `segmentStart`. False when the file is no ELF
// file of the machine or has no such segment.
bool ReadElfFunctions(const uint8_t* data, size_t size, uint16_t machine, uint32_t segmentIndex, uint64_t segmentStart,
                      SymbolSink sink, void* context, uint64_t* segmentEnd);

// Mach-O magic numbers as read on a little-endian processor.
inline constexpr uint32_t kMachMagic = 0xFEEDFACE;  // thin, this byte order
inline constexpr uint32_t kMachCigam = 0xCEFAEDFE;  // thin, the other one
inline constexpr uint32_t kFatMagic = 0xCAFEBABE;   // fat, this byte order
inline constexpr uint32_t kFatCigam = 0xBEBAFECA;   // fat, the other one
inline constexpr uint32_t kMachHeaderSize = 28;

// The Mach-O header for the processor: its offset in the file and the size
// of the data from there. False when there is none.
bool GetMachHeader(const uint8_t* data, size_t size, int32_t cpuType, int32_t cpuSubtype, size_t& offset,
                   size_t& available);
// The symbols of the segment named `segmentName` (16 characters at most;
// the last segment of that name counts): a function stab (type 0x24) or a
// symbol defined in a section ((type & 0x0E) == 0x0E), with a name. False
// when the header's processor differs, it has no load command, no such
// segment, or the magic is none of the two thin ones. A file without a
// symbol table adds none (and is no failure).
bool CacheSymbolsWithMachHeader(const uint8_t* header, size_t size, uint64_t segmentStart, const char* segmentName,
                                int32_t cpuType, int32_t cpuSubtype, SymbolSink sink, void* context,
                                uint64_t* segmentEnd);

}  // namespace System_StackCrawl
