// Crash diagnostics as text: frame and module lines, the listings of one
// thread or all of them, the module list and the register dump.
#include "Mac/DebugHelp.h"

#include "exceptions/Threads.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace Exceptions = Platform::Exceptions;

namespace {

// With 50 slots the trace keeps the 13 nearest frames and the 37 deepest (50 * 3 / 4 = 37, rounded
// down), so a longer stack shows one gap in its listing.
constexpr uint32_t kTraceFrames = 50;
// The module part of a line takes this many characters besides its quotes.
constexpr int kModuleColumn = 36;
// Shorter versions are padded to this width so the build ids line up; a longer one simply pushes
// the rest of its line to the right.
constexpr int kVersionColumn = 11;

// Appends printf output within what is left of the buffer.
void Append(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The end of the text is found with strlen on each call, so the buffer must hold a terminated
// string before the first append; the callers start theirs with "". Once only the terminator's
// byte is left, further appends do nothing, which means an overlong line is cut and still
// terminated.
void Append(char* buffer, size_t size, const char* format, ...) {
  const size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer + used, size - used, format, arguments);
  va_end(arguments);
}

// A count of zero or less adds nothing. Callers can therefore pass "column width minus text
// length" without checking whether the text was too long.
void Pad(char* buffer, size_t size, int count) {
  for (int i = 0; i < count; ++i) Append(buffer, size, " ");
}

// One line per module (all, or the images given), each followed by "\n".
void LogModuleLines(dbghelp_text_callback callback, void* context, const uint32_t* images, size_t count) {
  // The enumeration takes a plain function pointer, so the lambda can't capture anything; the
  // callback and its context travel through this struct instead. It may live on the stack because
  // the enumeration makes its calls before it returns.
  struct Sink {
    dbghelp_text_callback callback;
    void* context;
  } sink{callback, context};
  dbghelp_enum_modules(
      [](void* data, const dbghelp_module& module) {
        auto* s = static_cast<Sink*>(data);
        char line[512];
        dbghelp_format_module(line, sizeof line, module);
        s->callback(s->context, line);
        s->callback(s->context, "\n");
      },
      &sink, images, count);
}

}  // namespace

// Unlike vsnprintf, this returns what was really stored, not what would have been needed: ten
// characters printed into a buffer of 8 store 7 and return 7. The result can be used directly as
// an offset into the buffer.
size_t snprintf_safe(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return 0;
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(buffer, size, format, arguments);
  va_end(arguments);
  // After an encoding error the buffer's contents can't be relied on, so it is reset to an empty
  // string.
  if (length < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

// The line is composed in a local buffer and copied out at the end, so it is cut at 511 characters
// or at the caller's size, whichever is smaller. A 9-character module name gets 27 spaces after
// its closing quote, which puts the symbol names of frames with a module in one column.
void dbghelp_format_symbol(char* buffer, size_t size, uint64_t address, uint32_t index, const dbghelp_symbol& symbol) {
  if (!buffer || !size) return;
  char line[512] = "";
  Append(line, sizeof line, "%3u 0x%08llX", index, static_cast<unsigned long long>(address));
  const int moduleLength = static_cast<int>(std::strlen(symbol.module));
  if (moduleLength) Append(line, sizeof line, " \"%s\"", symbol.module);
  Pad(line, sizeof line, kModuleColumn - moduleLength);
  if (symbol.name[0]) {
    Append(line, sizeof line, " %s", symbol.name);
    if (symbol.offset) Append(line, sizeof line, " + %u", symbol.offset);
  }
  // dbghelp_get_symbol clears the whole record and sets neither file nor line, so this part
  // appears only for a record filled by someone else.
  if (symbol.file[0]) Append(line, sizeof line, " (%s:%u)", symbol.file, symbol.line);
  snprintf_safe(buffer, size, "%s", line);
}

// The printed range is inclusive: base 0x400000 with size 0x1000 gives "0x00400000 - 0x00400FFF".
// A size of 0 prints the base twice instead of an end below the start. Eight digits are the
// minimum width; higher addresses simply print longer.
void dbghelp_format_module(char* buffer, size_t size, const dbghelp_module& module) {
  if (!buffer || !size) return;
  char line[512] = "";
  Append(line, sizeof line, "0x%08llX - 0x%08llX", static_cast<unsigned long long>(module.base),
         static_cast<unsigned long long>(module.base + module.size - (module.size ? 1 : 0)));
  Append(line, sizeof line, " \"%s\"", module.identifier);
  Pad(line, sizeof line, kModuleColumn - static_cast<int>(std::strlen(module.identifier)));
  Append(line, sizeof line, " (%s)", module.version);
  Pad(line, sizeof line, kVersionColumn - static_cast<int>(std::strlen(module.version)));
  // The sixteen bytes are printed in stored order, grouped 4-2-2-2-6 like a UUID.
  const uint8_t* u = module.uuid;
  Append(line, sizeof line, " <%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X>", u[0], u[1], u[2],
         u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  Append(line, sizeof line, " \"%s\"", module.path);
  snprintf_safe(buffer, size, "%s", line);
}

// A null image list selects every loaded image; the count is then ignored.
void dbghelp_log_modules(dbghelp_text_callback callback, void* context) {
  LogModuleLines(callback, context, nullptr, 0);
}

// Prints a header, then one line per frame, and notes on the way which images the frames fall in,
// so that the optional module list names only those. The frames must be in order of rising index,
// as dbghelp_trace_stack stores them, because gaps are found by comparing neighbours.
void dbghelp_log_thread_stack_frames(dbghelp_thread_t thread, const dbghelp_stack_frame* frames, uint32_t count,
                                     dbghelp_text_callback callback, void* context, bool withModules) {
  if (!callback) return;
  char name[128];
  dbghelp_get_thread_name(thread, name, sizeof name);
  char header[256];
  if (name[0]) {
    snprintf_safe(header, sizeof header, "Thread 0x%08X \"%s\"\n", thread, name);
  } else {
    snprintf_safe(header, sizeof header, "Thread 0x%08X\n", thread);
  }
  callback(context, header);
  // A set, because many frames usually share an image and each module should be listed once.
  std::set<uint32_t> images;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const dbghelp_stack_frame& frame = frames[i];
    // With 100 frames traced into 50 slots the indices run 0 to 12 and then 63 to 99; at 63 the
    // line reports 63 - 12 - 1 = 50 skipped frames.
    if (frame.index > previous + 1) {
      char skipped[64];
      snprintf_safe(skipped, sizeof skipped, "...<skipped %d frames>...\n",
                    static_cast<int>(frame.index - previous - 1));
      callback(context, skipped);
    }
    previous = frame.index;
    dbghelp_symbol symbol;
    dbghelp_get_symbol(frame.pc, symbol);
    // The image index is 0 both for the loader's first image and when no image was found, so the
    // module name decides whether the index counts.
    if (symbol.module[0]) images.insert(symbol.image);
    char line[512];
    dbghelp_format_symbol(line, sizeof line, frame.pc, frame.index, symbol);
    callback(context, line);
    callback(context, "\n");
  }
  if (!withModules) return;
  callback(context, "\nModules\n");
  // This return matters: an empty vector may give a null data pointer, and a null list means every
  // image to dbghelp_enum_modules.
  if (images.empty()) return;
  const std::vector<uint32_t> list(images.begin(), images.end());
  LogModuleLines(callback, context, list.data(), list.size());
}

uint32_t dbghelp_log_thread_stack_trace(dbghelp_thread_t thread, dbghelp_text_callback callback, void* context,
                                        uint32_t skip, bool withModules) {
  dbghelp_stack_frame frames[kTraceFrames];
  // The listing's own frame is not the caller's business.
  const bool self = thread == Exceptions::CurrentThread();
  // The trace leaves out its own frame by itself; the extra one here leaves out this function's,
  // so with skip 0 the current thread's listing begins at the caller. Another thread's stack holds
  // neither frame, and nothing is added for it.
  const uint32_t count = dbghelp_trace_stack(thread, skip + (self ? 1 : 0), frames, kTraceFrames);
  dbghelp_log_thread_stack_frames(thread, frames, count, callback, context, withModules);
  return count;
}

void dbghelp_log_all_threads(dbghelp_text_callback callback, void* context, dbghelp_thread_t leaveOut) {
  Exceptions::ThreadPort threads[Exceptions::kMaxThreads];
  size_t count = 0;
  if (!Exceptions::ListThreads(threads, Exceptions::kMaxThreads, count)) return;
  // Keeps the loop inside the array should the reported count exceed its capacity.
  if (count > Exceptions::kMaxThreads) count = Exceptions::kMaxThreads;
  for (size_t i = 0; i < count; ++i) {
    // A leaveOut of 0 excludes no thread.
    if (leaveOut && threads[i] == leaveOut) continue;
    dbghelp_log_thread_stack_trace(threads[i], callback, context, 0, false);
    if (i + 1 < count) callback(context, "\n\n");
  }
}

// Reads a state that has already been saved and doesn't park the thread itself; when there is
// none, nothing is written.
void dbghelp_log_thread_registers(dbghelp_thread_t thread, dbghelp_text_callback callback, void* context) {
  if (!callback) return;
  Exceptions::SavedThread saved;
  if (!Exceptions::GetThreadState(thread, saved)) return;
  const Exceptions::ThreadState& t = saved.thread;
  using ull = unsigned long long;
  // The end text follows the value and breaks the rows: five registers to a row, three in the
  // last.
  struct Entry {
    const char* name;
    uint64_t value;
    const char* end;
  };
  // x86-64: sixteen general registers, flags, rip and the segment
  // registers the kernel saves.
  const Entry entries[] = {
      {"rax", t.rax, ""}, {"rbx", t.rbx, ""}, {"rcx", t.rcx, ""},   {"rdx", t.rdx, ""},       {"rdi", t.rdi, "\n"},
      {"rsi", t.rsi, ""}, {"rbp", t.rbp, ""}, {"rsp", t.rsp, ""},   {"rflags", t.rflags, ""}, {"rip", t.rip, "\n"},
      {"r8", t.r8, ""},   {"r9", t.r9, ""},   {"r10", t.r10, ""},   {"r11", t.r11, ""},       {"r12", t.r12, "\n"},
      {"r13", t.r13, ""}, {"r14", t.r14, ""}, {"r15", t.r15, "\n"},
  };
  // The full text takes 621 characters: 18 entries of 31, four line breaks, three segment
  // registers of 19 and the closing two breaks. Adding registers means checking this size, since
  // Append cuts silently.
  char piece[768] = "";
  for (const Entry& entry : entries)
    Append(piece, sizeof piece, "%10s : 0x%016llx%s", entry.name, static_cast<ull>(entry.value), entry.end);
  Append(piece, sizeof piece, "%10s : 0x%04x%10s : 0x%04x%10s : 0x%04x\n\n", "cs", t.cs, "fs", t.fs, "gs", t.gs);
  callback(context, piece);

  if (!saved.hasFloat) return;
  // Sixteen vector registers need more room than eight did.
  char floats[1024] = "";
  // The two control words and sixteen registers come to 952 characters, which fits the 1024 with
  // little to spare.
  Append(floats, sizeof floats, "%10s : 0x%08x", "mxcsr", saved.fpu.mxcsr);
  Append(floats, sizeof floats, "%10s : 0x%08x\n\n", "mxcsrmask", saved.fpu.mxcsrMask);
  for (int i = 0; i < 16; ++i) {
    uint32_t words[4];
    // Copied into 32-bit words and printed in memory order, so the lowest word of the register
    // comes first. Two registers share a row, the break following the odd-numbered one.
    std::memcpy(words, saved.fpu.xmm[i], sizeof words);
    char name[8];
    snprintf_safe(name, sizeof name, "xmm%d", i);
    Append(floats, sizeof floats, "%10s : 0x%08x 0x%08x 0x%08x 0x%08x%s", name, words[0], words[1], words[2], words[3],
           i % 2 ? "\n" : "");
  }
  callback(context, floats);
}
