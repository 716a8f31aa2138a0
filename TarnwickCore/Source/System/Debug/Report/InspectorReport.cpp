// Report files and line writers: keyed elements, lines, raw data, the
// computer-information block and messages with Windows line ends.
#include "Tarnwick/Debug/Report.h"

#include "System/Debug/ErrorFiles.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Kernel.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace Tarnwick::Debug {

namespace {

// Formats one line into 509 bytes and ends it with "\r\n".
size_t FormatLine(char (&line)[kLogLineSize + 2], const char* format, va_list arguments) {
  // Gives an empty line when the format is null, as nothing is then printed into the buffer.
  line[0] = '\0';
  if (format) Kernel::vsnprintf(line, kLogLineSize, format, arguments);
  size_t length = String::Length(line);
  // The line end replaces the terminator and may use the two extra bytes of the array, so it is
  // kept even when the text is cut. The result has no terminator: callers must use the returned
  // length.
  line[length++] = '\r';
  line[length++] = '\n';
  return length;
}

// Counts the calls of LogComputerInfoHeader now running, across all threads.
std::atomic<int32_t> g_headerDepth{0};

// Notes the count before its own entry, so 0 marks the outermost call. The destructor lowers the
// counter on every way out, early returns included.
struct Depth {
  std::atomic<int32_t>& counter;
  int32_t before;
  explicit Depth(std::atomic<int32_t>& c) : counter(c), before(c.fetch_add(1)) {}
  ~Depth() { counter.fetch_sub(1); }
};

}  // namespace

void ILogWriter::WriteLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VWriteLine(format, arguments);
  va_end(arguments);
}

bool InspectorReport::Initialize(const char* path) {
  // An earlier file is closed before a new one is opened. This comes before the reset of m_failed,
  // since Close reads that flag.
  Close();
  m_failed = false;
  char folderPath[1024];
  const char* name = nullptr;
  if (!System_Debug::SplitFolder(path, folderPath, sizeof folderPath, &name)) return false;
  // A taken name gets its counter before its last word: "<time>-1 Crash.txt".
  char stem[512];
  String::Copy(stem, name, sizeof stem);
  char suffix[256] = "";
  char* split = String::FindReverse(stem, ' ');
  // A name without a space is split at its last dot, so "report.txt" becomes "report" and ".txt".
  // If there is no split, or it would leave the stem empty, the whole name is the stem.
  if (!split) split = String::FindReverse(stem, '.');
  if (split && split != stem) {
    // Has to come before the cut, as split points into the stem.
    String::Copy(suffix, split, sizeof suffix);
    *split = '\0';
  }
  const int folder = System_Debug::OpenErrorFolder(folderPath, false);
  if (folder < 0) return false;
  char made[512];
  m_fd = System_Debug::CreateUniqueFile(folder, stem, suffix, made, sizeof made);
  ::close(folder);
  if (m_fd < 0) return false;
  m_path = folderPath;
  // The root folder already ends in a slash, and a second one would give "//name".
  if (m_path != "/") m_path += "/";
  m_path += made;
  return true;
}

bool InspectorReport::Write(const char* bytes, size_t length) {
  if (m_fd < 0) return false;
  size_t written = 0;
  Kernel::Write(m_fd, bytes, length, &written);
  // Stays set until the next Initialize, so one short write makes the later Close return false
  // even if all the writes after it succeed.
  if (written != length) m_failed = true;
  return written == length;
}

bool InspectorReport::AppendElement(const Tarnwick::string& key, const Tarnwick::string& value) {
  return AppendElement(key.c_str(), value.c_str());
}

bool InspectorReport::AppendElement(const char* key, const char* value) {
  // Put together first and sent with one Write: the key's opening line, the value, the key's
  // closing line and an empty line. A null key or value counts as empty.
  std::string element;
  element.append("<").append(key ? key : "").append(":>\r\n");
  element.append(value ? value : "").append("\r\n");
  element.append("<:").append(key ? key : "").append(">\r\n\r\n");
  return Write(element.data(), element.size());
}

bool InspectorReport::AppendLine(const char* text) {
  std::string line(text ? text : "");
  line.append("\r\n");
  return Write(line.data(), line.size());
}

bool InspectorReport::AppendData(const char* text) { return Write(text ? text : "", String::Length(text)); }

void InspectorReport::VWriteLine(const char* format, va_list arguments) {
  char line[kLogLineSize + 2];
  const size_t length = FormatLine(line, format, arguments);
  Write(line, length);
}

// True needs an open file, a clean system close and no short write noted by Write. The descriptor
// is reset even when the close fails, so it is not closed twice.
bool InspectorReport::Close() {
  if (m_fd < 0) return false;
  const bool closed = ::close(m_fd) == 0;
  m_fd = -1;
  return closed && !m_failed;
}

void FileLogWriter::VWriteLine(const char* format, va_list arguments) {
  char line[kLogLineSize + 2];
  const size_t length = FormatLine(line, format, arguments);
  Kernel::Write(m_fd, line, length, nullptr);
}

void WriteMessageToLog(int descriptor, const char* text) {
  if (!text) text = "";
  std::string out("\r\n");
  const size_t length = String::Length(text);
  // The worst case is a text of line feeds alone, where each byte becomes two; the 4 covers the
  // line ends at the start and finish.
  out.reserve(2 * length + 4);
  for (size_t i = 0; i < length; ++i) {
    // Adds a carriage return only where one is missing: "a\nb" comes out as "\r\na\r\nb\r\n",
    // while an existing "\r\n" is not doubled.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (length == 0 || text[length - 1] != '\n') out += "\r\n";
  Kernel::Write(descriptor, out.data(), out.size(), nullptr);
}

// Bit 0 or a value of zero asks for the whole block; otherwise each bit picks one line. The two
// rules are written in either case.
void LogComputerInfoHeader(uint32_t flags, ILogWriter& writer, const char* header, const ErrorInfo* error) {
  const Depth depth(g_headerDepth);
  // A call made while another is running writes nothing, whether it is nested or comes from
  // another thread.
  if (depth.before != 0) return;
  const bool haveHeader = header && *header;
  // Zero becomes 0x3E with a header text and 0x3C without one.
  if (flags == 0 || (flags & 1)) flags |= 0x3C | (haveHeader ? 0x02 : 0);
  const std::string equals(78, '='), dashes(78, '-');
  writer.WriteLine("%s", equals.c_str());
  if ((flags & 0x02) && haveHeader) {
    writer.WriteLine("%s", header);
    writer.WriteLine("%s", "");
  }
  const char* program = error && error->messages ? error->messages->programName : "";
  // Labels are padded to ten columns so that the values line up: "App:" gets six spaces and
  // "Computer:" one.
  if (flags & 0x04) writer.WriteLine("%-10s%s", "App:", program);
  if (flags & 0x08) {
    char now[64];
    Kernel::GetTimeString(now, sizeof now);
    writer.WriteLine("%-10s%s", "Time:", now);
  }
  if (flags & 0x20) {
    char user[257];
    writer.WriteLine("%-10s%s", "User:", Kernel::GetUsername(user, sizeof user) ? user : "<unknown>");
  }
  if (flags & 0x10) {
    char computer[33];
    writer.WriteLine("%-10s%s",
                     "Computer:", Kernel::GetComputername(computer, sizeof computer) ? computer : "<unknown>");
  }
  writer.WriteLine("%s", dashes.c_str());
}

}  // namespace Tarnwick::Debug
