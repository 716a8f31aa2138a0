// Tarnwick::Debug — symbols and module lists.
//
// Addresses are named from the symbol tables of the loaded images
// themselves: the image file that holds an address is mapped, the symbols
// of the segment holding it join a process-wide sorted cache, and the
// nearest preceding symbol names the address as name plus offset. Images
// are ELF files on this host (their symbol table, else their dynamic
// symbols); Mach-O files and fat files are read too. Names are demangled by
// "/usr/bin/c++filt", started once under a pseudo-terminal and kept; where
// it cannot be run, names stay mangled.
//
// The module list enumerates the loaded images (the main program by its own
// path), with the image's ELF build id as its identifier and the extent of
// its code as its size.
//
// Threads. `GetSymbol` holds one mutex for the whole lookup, so one lookup
// runs at a time in the process. Lookups never fail loudly: an address in
// no image, an unreadable image or a dead demangler give an empty or
// mangled name. The cache lives until `SymbolShutdown`.
#pragma once

#include "Tarnwick/Debug/CString.h"
#include "Tarnwick/Debug/StackWalk.h"

#include <cstddef>
#include <cstdint>

namespace Tarnwick::Debug {

class ILogWriter;
class InspectorReport;

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct ModuleInfo {
  uint64_t base;    // the image's header in memory
  uint64_t size;    // from the base to the end of its code
  char name[256];   // the image's path
  char name2[256];  // empty here
  uint32_t word0;
  GUID guid;  // the first 16 bytes of the build id
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
};

// The loaded images (the main program by its own path), in the loader's
// order or the one holding an address.
struct ImageInfo {
  const char* path;  // "" for an image without a file
  uint64_t base;     // its header in memory
  uint64_t codeEnd;  // one past its code
  uint8_t buildId[20];
  uint32_t buildIdLength;
  uint32_t index;  // in the loader's order
};
void EnumerateImages(bool (*callback)(const ImageInfo& image, void* context), void* context);
bool FindImage(uint64_t address, ImageInfo& image);

// The raw (mangled) name of the symbol at or before the address within its
// image segment, and the symbol's address; false when none names it or the
// lookup lock is not had within the time-out.
bool FindSymbol(uint64_t address, char* name, size_t size, uint64_t* symbolAddress, uint32_t lockTimeoutMs);

// The address of the function of that (raw) name in the loaded image at
// the path, read from the image's own symbol table; 0 when not found.
uint64_t FindSymbolAddress(const char* imagePath, const char* name);

// Fills `name` (demangled) and `offset`; `module` and `extra` are emptied
// (extra: set to 0 when no symbol is found). Nothing for a null name or a
// size of 0.
void GetSymbol(uint64_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
               uint32_t* extra);
// Empties the info, then (unless `kTraceNoSymbols`) names the address.
void GetFunctionSymbolInfo(SFunctionSymbolInfo& info, uint64_t address, uint32_t flags);
// Releases the cache, its names and the demangler.
void SymbolShutdown();

// Records whether a report is in progress; guards no resource of its own.
class Symbolizer {
 public:
  static int32_t AddRef();
  static int32_t Release();
  static int32_t AddWeakRef();
};

// Calls back once per reported module: an image whose path holds, in any
// case, "opengl", "vantor", "System/Library/Extensions" or "agl". The
// callback's result is not used.
using ModuleCallback = bool (*)(const ModuleInfo& module, void* context);
void EnumerateModules(ModuleCallback callback, void* context);
// Whether a module of that path is reported.
bool IsReportedModule(const char* path);

// "DBG-MODULE<base size \"name\" \"name2\" word0 {guid} word1 word2[ word3]>"
void FormatModuleDebugInfo(const ModuleInfo& module, CStringBase& out);
// One line per reported module, sorted by base address.
void PrintModules(ILogWriter& writer);
// One element "Inspector.DebugModules" with every module line.
void PrintModules(InspectorReport& report);

// The symbolised stacks of the calling thread (with `kCrawlAllThreads`, of
// every thread), each cut to `limit` frames when not 0; a new text to free
// with `Memory::Free`.
char* StackCrawlWithSymbols(uint32_t flags, uint32_t limit, int32_t skip);

// The address in pointer notation: "0x" and at least eight lower-case
// hexadecimal digits, never cut.
CString<24> CFormatBase16(uint64_t address);
// "{xxxxxxxx-xxxx-xxxx-xxxxxxxxxxxxxxxx}"
CStringBase& operator<<(CStringBase& out, const GUID& guid);

// Kept for their callers; they do nothing.
void FormatFunctionInfoJSON();
void FormatModuleDebugInfoJSON();

}  // namespace Tarnwick::Debug
