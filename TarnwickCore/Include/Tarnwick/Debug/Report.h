// Tarnwick::Debug — the crash report file and the machine-state log.
//
// `InspectorReport` writes a report of plain lines and keyed elements that
// the error reporter picks out; an element is four lines ended by "\r\n":
//   "<" key ":>", the value, "<:" key ">", and an empty line.
// The machine-state log (`LogMachineState`) adds to any line writer the
// registers, the stacks of the other threads, the reported modules and
// memory dumps.
//
// Files. A report is created in the folder of its path with mode 0644,
// never through a link and never over an existing file: a name that is
// taken gets a counter after its time ("<time>-1 Crash.txt"), and the name
// used is the report's `path()`. Lines are written with `write` as they are
// made; write errors are ignored.
//
// Re-entry. `LogComputerInfoHeader` and `LogMachineState` each admit one
// call at a time in the process; a call made while one runs writes nothing.
#pragma once

#include "Tarnwick/Debug/CString.h"
#include "Tarnwick/Debug/StackWalk.h"
#include "Tarnwick/String.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Tarnwick::Debug {

struct ErrorInfo;

// A line writer: each line is formatted into 509 bytes (at most 508
// characters) and ended with "\r\n".
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  void WriteLine(const char* format, ...) TARNWICK_PRINTF(2, 3);
  virtual void VWriteLine(const char* format, va_list arguments) = 0;
};

inline constexpr size_t kLogLineSize = 509;

class InspectorReport : public ILogWriter {
 public:
  InspectorReport() = default;
  // Does not close the file: `Close` does.
  ~InspectorReport() override = default;

  // Creates the report at the path (see Files above); false when it cannot.
  bool Initialize(const char* path);
  bool AppendElement(const Tarnwick::string& key, const Tarnwick::string& value);
  bool AppendElement(const char* key, const char* value);
  // The text and "\r\n".
  bool AppendLine(const char* text);
  // The text as it is.
  bool AppendData(const char* text);
  void VWriteLine(const char* format, va_list arguments) override;
  // The report's descriptor (-1 when closed).
  int* GetFileSteam() { return &m_fd; }
  const Tarnwick::string& path() const { return m_path; }
  bool IsOpen() const { return m_fd >= 0; }
  // False when the file was not open or a write failed since `Initialize`.
  bool Close();

 private:
  bool Write(const char* bytes, size_t length);
  int m_fd = -1;
  bool m_failed = false;
  Tarnwick::string m_path;
};

// Writes to a descriptor that stays the caller's.
class FileLogWriter : public ILogWriter {
 public:
  explicit FileLogWriter(int fd) : m_fd(fd) {}
  void VWriteLine(const char* format, va_list arguments) override;

 private:
  int m_fd;
};

// The computer-information block: rules, the header, "App:", "Time:",
// "User:", "Computer:" as the flags select.
void LogComputerInfoHeader(uint32_t flags, ILogWriter& writer, const char* header, const ErrorInfo* error);
// The text with "\r\n" line ends, after a leading "\r\n", in one write.
void WriteMessageToLog(int descriptor, const char* text);

// Machine-state sections.
inline constexpr uint32_t kStateRegisters = 0x10000;
inline constexpr uint32_t kStateThreads = 0x80000;
inline constexpr uint32_t kStateCode = 0x100000;
inline constexpr uint32_t kStateStack = 0x200000;
inline constexpr uint32_t kStateModules = 0x400000;
void LogMachineState(uint32_t flags, ILogWriter& writer, uint32_t number, const SContext* context);

// The report's stack sections: "Inspector.Summary", "Inspector.Assertion",
// "Inspector.HashBlock" and every thread's frames.
void PrintStackTrace(InspectorReport& report, const ErrorInfo& error);
// One line per frame (at most 128), named with the trace flags.
void PrintStackTrace(ILogWriter& writer, const SThreadStackTrace& trace, uint32_t flags);
// Sixteen bytes a line, "<can't read from this address>" where they cannot
// be read; with `align`, a marker line and a start at the 16-byte boundary.
void LogMemoryHexDump(ILogWriter& writer, uint64_t address, uint32_t length, bool align);
// One frame's text: address, symbol and offset from column 32.
void FormatFunctionInfo(const SFunctionInfo& info, CStringBase& out, bool unused = false);
// "<name right-aligned in 9> = <value in 2, 4, 8 or 16 digits>"
CStringBase& operator<<(CStringBase& out, const SContextRegister& entry);

}  // namespace Tarnwick::Debug
