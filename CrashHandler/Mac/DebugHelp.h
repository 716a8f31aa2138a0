// The crash diagnostics: stacks, symbols, modules, registers and names of
// the own process as the crash log shows them.
//
// Stacks are walked by frame pointers, across signal frames, over reads
// that never fault (the core library's walker); addresses are named from
// the images' symbol tables (its symbol lookup) and demangled by the C++
// runtime. Another thread is read while it is parked: when the caller has
// not suspended it, a trace parks it for the length of the walk.
//
// Text goes out through a callback that receives the caller's context and
// one NUL-terminated piece at a time; every piece is composed in a buffer
// of fixed size and cut there. Nothing here throws; the operations keep no
// state of their own.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

using dbghelp_thread_t = uint32_t;

struct dbghelp_stack_frame {
  uint64_t pc;
  uint64_t fp;
  uint64_t sp;
  uint32_t index;  // depth below the first recorded frame
};

struct dbghelp_symbol {
  char name[512];   // demangled
  uint32_t offset;  // address − symbol start
  char module[64];  // the containing image's identifier
  uint32_t image;   // the loader's index of that image
  char file[256];   // never filled
  uint32_t line;    // never filled
};

struct dbghelp_module {
  uint64_t base;  // the image's header in memory
  uint64_t size;  // up to the end of its code
  char version[32];
  char identifier[64];
  char path[256];    // links resolved
  uint8_t uuid[16];  // the first 16 bytes of the build id
};

using dbghelp_text_callback = void (*)(void* context, const char* text);
using dbghelp_module_callback = void (*)(void* context, const dbghelp_module& module);

bool dbghelp_is_debugger_connected();
void dbghelp_set_thread_name(const char* name);
void dbghelp_get_thread_name(dbghelp_thread_t thread, char* buffer, size_t size);
void dbghelp_get_pid_name(pid_t pid, char* buffer, size_t size);

bool dbghelp_get_current_stack_frame(dbghelp_thread_t thread, dbghelp_stack_frame& frame);
bool dbhhelp_get_next_stack_frame(const dbghelp_stack_frame& current, dbghelp_stack_frame& next);
bool can_read_address(uint64_t address, size_t length);
// Records the frames nearest the point of failure and the deepest ones:
// with capacity c, the first c − ⌊0.75c⌋ frames and the last ⌊0.75c⌋; the
// index fields show which were left out. The number of frames met (not
// skipped), at most the capacity.
uint32_t dbghelp_trace_stack(dbghelp_thread_t thread, uint32_t skip, dbghelp_stack_frame* frames, uint32_t capacity);

bool dbghelp_demangle(const char* name, char* buffer, size_t size);
void dbghelp_get_symbol(uint64_t address, dbghelp_symbol& symbol);
// The application bundle whose executable is the image; "" for none.
std::string dbghelp_get_image_bundle(const char* path);
void dbghelp_get_image_identifier(const std::string& bundle, const char* path, char* buffer, size_t size);
void dbghelp_get_image_version(const std::string& bundle, const char* path, char* buffer, size_t size);
// Every loaded image (or those of the loader's indices given), by load
// address.
void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* images, size_t count);
// The first thread whose stack passes through the named function, or 0.
dbghelp_thread_t dbghelp_find_thread_with_symbol(const char* name);

void dbghelp_format_symbol(char* buffer, size_t size, uint64_t address, uint32_t index, const dbghelp_symbol& symbol);
void dbghelp_format_module(char* buffer, size_t size, const dbghelp_module& module);
void dbghelp_log_modules(dbghelp_text_callback callback, void* context);
void dbghelp_log_thread_stack_frames(dbghelp_thread_t thread, const dbghelp_stack_frame* frames, uint32_t count,
                                     dbghelp_text_callback callback, void* context, bool withModules);
// Traces (up to 50 frames) and lists them; the number of frames listed.
uint32_t dbghelp_log_thread_stack_trace(dbghelp_thread_t thread, dbghelp_text_callback callback, void* context,
                                        uint32_t skip, bool withModules);
void dbghelp_log_all_threads(dbghelp_text_callback callback, void* context, dbghelp_thread_t leaveOut);
void dbghelp_log_thread_registers(dbghelp_thread_t thread, dbghelp_text_callback callback, void* context);
// The formatted length; 0 for an empty buffer or an error.
size_t snprintf_safe(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Nothing in the program calls these.
uint32_t dbghelp_trace_stack_fast(uint64_t* addresses, uint32_t capacity);
void dbghelp_get_symbol_fast(uint64_t address, char* buffer, size_t size, bool demangle);
void dbghelp_set_thread_name_with_func(uint64_t address);
uint64_t dbghelp_get_module_relative_address(uint64_t address);
void dbghelp_get_stack_signature(dbghelp_thread_t thread, uint8_t (&signature)[16]);
uint64_t dbghelp_find_symbol_address(const char* image, const char* name);
