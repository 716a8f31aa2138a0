// The machine-state log: registers, the other threads' stacks, the module
// list and memory dumps, and the one-frame and one-register texts they use.
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Debug/Report.h"
#include "Tarnwick/Debug/Symbols.h"
#include "exceptions/Threads.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace Tarnwick::Debug {

namespace {

constexpr uint32_t kMaxThreads = 100;
constexpr uint32_t kMaxFrames = 128;

// Counts the running calls of LogMachineState across all threads, so a fault or log call inside
// the dump does not start a second one.
std::atomic<int32_t> g_stateDepth{0};

void SectionHeader(ILogWriter& writer, const char* title) {
  const std::string dashes(40, '-');
  writer.WriteLine("%s", "");
  writer.WriteLine("%s", dashes.c_str());
  writer.WriteLine("    %s", title);
  writer.WriteLine("%s", dashes.c_str());
  writer.WriteLine("%s", "");
}

// Zero still counts as one digit; 0xFF gives 2 and 0x100 gives 3.
int HexDigits(uint64_t value) {
  int digits = 1;
  while (value >>= 4) ++digits;
  return digits;
}

}  // namespace

CStringBase& operator<<(CStringBase& out, const SContextRegister& entry) {
  char name[8];
  String::Copy(name, entry.name, sizeof name);
  out << LPad::Pad(name, 9);
  out.Append(" = ");
  // The widest flag wins, and a register with none of the three is shown as one byte.
  const int digits = entry.flags & kRegister64 ? 16 : entry.flags & kRegister32 ? 8 : entry.flags & kRegister16 ? 4 : 2;
  // Four digits give the mask 0xFFFF, which drops higher bits that would overrun the column.
  // Sixteen digits are handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t mask = digits == 16 ? ~0ull : (1ull << (digits * 4)) - 1;
  return out.AppendFormat("%0*llx", digits, static_cast<unsigned long long>(entry.value & mask));
}

// Builds one frame's line from the address and short name, then adds the full name with offset,
// four argument words and the module with line, each only when present. The text is cleared first,
// so one buffer can serve for many frames.
void FormatFunctionInfo(const SFunctionInfo& info, CStringBase& out, bool) {
  out.Clear();
  out.Append(CFormatBase16(info.frame.pc).c_str());
  out.Append(" ");
  out.Append(info.symbol.shortName.c_str());
  if (!info.symbol.name.empty() || info.symbol.offset != 0) {
    // Aligns the names of successive frames. A text already past column 32 is not padded, and the
    // space that follows still separates the parts.
    out.PadTo(32);
    out.Append(" ");
    out.Append(info.symbol.name.c_str());
    out.AppendFormat("+%u", info.symbol.offset);
  }
  if (info.frame.flags & 1) {
    out.Append(" (");
    for (int i = 0; i < 4; ++i) {
      uint32_t value = 0;
      // Copied as bytes, so the four 32-bit values are read without regard to the type or
      // alignment of the field.
      std::memcpy(&value, reinterpret_cast<const uint8_t*>(info.frame.extra) + 4 * i, sizeof value);
      if (i) out.Append(",");
      out.Append(CFormatBase16(value).c_str());
    }
    out.Append(")");
  }
  if (!info.symbol.module.empty() || info.symbol.line != 0) {
    out.PadTo(32);
    out.AppendFormat(" (%s,%u)", info.symbol.module.c_str(), info.symbol.line);
  }
}

void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, uint32_t flags) {
  // Caps a stored count that is too large; the loop also stops at kThreadTraceFrames, the size of
  // the frame array.
  const uint32_t count = trace.info.frameCount < kMaxFrames ? trace.info.frameCount : kMaxFrames;
  for (uint32_t i = 0; i < count && i < kThreadTraceFrames; ++i) {
    SFunctionInfo info;
    info.frame = trace.frames[i];
    GetFunctionSymbolInfo(info.symbol, info.frame.pc, flags);
    CString<257> line;
    FormatFunctionInfo(info, line);
    writer.WriteLine("%s", line.c_str());
  }
}

void LogMemoryHexDump(ILogWriter& writer, uint64_t address, uint32_t length, bool align) {
  // Rounds up to whole lines of 16, so 20 bytes take two. The length is widened first, as adding
  // 15 to a 32-bit value near its limit would wrap.
  uint64_t lines = (uint64_t{length} + 15) / 16;
  // Addresses print whole: the columns follow their width.
  const int digits = HexDigits(address + (lines + 1) * 16);
  const int width = digits > 8 ? digits : 8;
  if (align) {
    const uint64_t off = address % 16;
    char marker[160];
    // With eight address digits a dump line has 78 characters: 10 for the address, 52 for the
    // bytes and 16 for the text. Even sixteen digits need only 86, which fits the marker.
    const size_t markerLength = static_cast<size_t>(width) + 70;
    std::memset(marker, ' ', markerLength);
    marker[markerLength] = '\0';
    marker[0] = '*';
    marker[2] = '=';
    std::memcpy(marker + 4, "addr", 4);
    // Finds the column of the byte at off: three per byte and one more for each full group of
    // four. With width 8 and off 5 this is 8 + 2 + 15 + 1 = 26.
    const size_t at = static_cast<size_t>(width) + 2 + 3 * off + off / 4;
    marker[at] = '*';
    marker[at + 1] = '*';
    marker[static_cast<size_t>(width) + 54 + off] = '*';
    writer.WriteLine("%s", marker);
    // The dump then starts at the 16-byte boundary below: 0x1005 becomes 0x1000. The extra line
    // makes up for the bytes added in front, so the end of the range is still shown.
    if (off) {
      address -= off;
      ++lines;
    }
  }
  for (uint64_t line = 0; line < lines; ++line, address += 16) {
    CString<160> text;
    text.AppendFormat("%0*llX: ", width, static_cast<unsigned long long>(address));
    uint8_t bytes[16];
    // Each row is tested and copied by itself, so an unreadable row gets a message and the dump
    // goes on with the next. The bytes are printed from the copy and not from the address.
    if (Kernel::CanReadAddress(address, 16) && Platform::Exceptions::ReadMemory(address, bytes, 16)) {
      for (int group = 0; group < 4; ++group) {
        text.AppendFormat("%02X %02X %02X %02X  ", bytes[group * 4], bytes[group * 4 + 1], bytes[group * 4 + 2],
                          bytes[group * 4 + 3]);
      }
      char printable[17];
      for (int i = 0; i < 16; ++i)
        printable[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      printable[16] = '\0';
      text.Append(printable);
    } else {
      text.Append("<can't read from this address>");
    }
    writer.WriteLine("%s", text.c_str());
  }
}

void LogMachineState(uint32_t flags, ILogWriter& writer, uint32_t, const SContext* context) {
  struct Depth {
    // The value before the increment: anything but 0 means a dump is already running, and the call
    // returns without writing. The destructor lowers the count on that path as well.
    int32_t before = g_stateDepth.fetch_add(1);
    ~Depth() { g_stateDepth.fetch_sub(1); }
  } depth;
  if (depth.before != 0) return;
  Symbolizer::AddWeakRef();
  // Gives back the reference taken above on leaving. It is declared after depth and so destroyed
  // first: the symbolizer is released while other calls are still kept out.
  struct ReleaseSymbolizer {
    ~ReleaseSymbolizer() { Symbolizer::Release(); }
  } release;

  // Bit 0 adds the default sections to those asked for, and zero means the defaults alone. The set
  // is smaller without a context.
  if (flags == 0 || (flags & 1)) flags |= context ? 0x7B0000 : 0x6A0000;
  uint64_t pc = 0, sp = 0;
  if (!context) {
    // Takes out two sections even if the caller asked for them, as pc and sp stay zero without a
    // context.
    flags &= ~0x110000u;
  } else {
    pc = context->pc;
    sp = context->sp;
  }
  const std::string dashes(78, '-');
  writer.WriteLine("%s", dashes.c_str());

  if ((flags & kStateRegisters) && context) {
    SectionHeader(writer, "x86 Registers");
    CString<256> line;
    uint32_t onLine = 0;
    for (uint32_t i = 0; i < context->registerCount && i < kContextRegisters; ++i) {
      line << context->registers[i];
      // Four registers share a line. The rest is written after the loop, so nine registers give
      // lines of 4, 4 and 1.
      if (++onLine == 4) {
        writer.WriteLine("%s", line.c_str());
        line.Clear();
        onLine = 0;
      }
    }
    if (onLine) writer.WriteLine("%s", line.c_str());
    writer.WriteLine("%s", "");
  }

  if (flags & kStateThreads) {
    SectionHeader(writer, "Stack Trace (Manual)");
    std::unique_ptr<SThreadStackTrace[]> traces(new SThreadStackTrace[kMaxThreads]);
    const uint32_t count = StackTraceThreads(traces.get(), kMaxThreads, Kernel::CurrentThreadId(), 0);
    if (count) writer.WriteLine("Showing %d/%d threads...", static_cast<int>(count), static_cast<int>(count));
    for (uint32_t k = 0; k < count; ++k) {
      SThreadStackTrace& trace = traces[k];
      // As in the crash report, the thread that owns the context is walked again from the saved
      // registers, replacing the trace just captured for it.
      if (context && context->fp && trace.info.thread == context->thread) StackTrace(trace, context, 0, 2);
      if (k) writer.WriteLine("%s", "");
      char title[128];
      // The stack is given as its start and its size in bytes, the difference between the two
      // ends.
      String::Format(title, sizeof title, "Thread %d/%d (ID: %08x Stack: %08llx + %d)", static_cast<int>(k + 1),
                     static_cast<int>(count), trace.info.thread, static_cast<unsigned long long>(trace.info.stackStart),
                     static_cast<int>(trace.info.stackEnd - trace.info.stackStart));
      writer.WriteLine("%s", title);
      PrintStackTrace(writer, trace, 2);
    }
  }

  if (flags & kStateModules) {
    SectionHeader(writer, "Loaded Modules");
    PrintModules(writer);
  }

  if (flags & (kStateCode | kStateStack)) {
    SectionHeader(writer, "Memory Dump");
    if (flags & kStateCode) {
      writer.WriteLine("Code: %d bytes starting at (RIP = %08llX)", 16, static_cast<unsigned long long>(pc));
      writer.WriteLine("%s", "");
      // Sixteen bytes make one row. Without alignment the row starts at the instruction pointer
      // itself, so its first byte is the first of the instruction.
      LogMemoryHexDump(writer, pc, 16, false);
      writer.WriteLine("%s", "");
      writer.WriteLine("%s", "");
    }
    if (flags & kStateStack) {
      // Without a context there is no stack to show.
      if (context) {
        writer.WriteLine("Stack: %d bytes starting at (RSP = %08llX)", 1024, static_cast<unsigned long long>(sp));
      } else {
        writer.WriteLine("Stack: %d bytes starting at (RSP = %s)", 1024, "unknown");
      }
      writer.WriteLine("%s", "");
      // The 1024 bytes make 64 rows upwards from the stack pointer. Rows past the mapped stack
      // show as unreadable and do not end the log.
      if (context) LogMemoryHexDump(writer, sp, 1024, false);
      writer.WriteLine("%s", "");
      writer.WriteLine("%s", "");
    }
  }
  writer.WriteLine("%s", dashes.c_str());
}

}  // namespace Tarnwick::Debug
