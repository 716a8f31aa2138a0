// Tarnwick::Log — the core library's text log.
//
// Callers write printf-style records (or raw bytes) to a numbered log class
// and name the log file; the log opens the file, stamps each record with the
// time of day ("hh:mm:ss.tttt ", UTC, ten-thousandths of a second) and
// writes it whole. Records are not given a newline: the caller ends its
// lines. Each record reaches the file before the call returns.
//
// Classes are small integers. Class 0 holds the defaults of every other
// class: a class whose mode, preamble, day header, keep times or log folder
// is unset uses class 0's, and a class is silenced when it or class 0 is
// disabled (or time stamps dropped when it or class 0 has `noTimestamp`).
// From the start classes 1 and 2 close their files at the next idle pass
// (keep-open time 1 ms), class 3 is disabled and class 4 goes to the
// application callback instead of a file. Known users: class 0
// "Logs/repair-on-demand.log" (archive repair), class 2 "agentclient.log"
// (the agent client), class 5 "Exceptions.log" (the exception handler).
//
// Files. Up to 16 log files are known at a time, each by the name as given.
// A name is expanded to a path (`Expand`): relative names go under the
// class's log folder (by default the folder of the running application),
// "%Y" and "%T" become the date and date-time of the log's start, and the
// folders on the way are created. The first file opened through each of
// the 16 entries gets a preamble (start time, computer name); a file that
// an entry opens later gets a day header instead when it did not exist yet.
// Files stay open between records; a background thread closes those that
// have been open longer than the class's keep-open time or have had no
// record for longer than its keep-active time (by default 30 s and 15 s),
// checking every five seconds. Files are created 0644.
//
// Threads and lifetime. Every operation may be called from any thread and
// holds the log's lock while it works, so records from several threads
// never mix. The log starts on the first call and stops when the module
// "Tarnwick::Log" shuts down at process exit; after that every operation
// returns at once without effect. Nothing is reported: a record whose file
// cannot be opened is dropped and the next record tries again.
#pragma once

#include "Tarnwick/String.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Tarnwick::Log {

// A preamble or day-header procedure: returns a new text made with
// `Memory::Allocate` (or `String::Duplicate`), which the log frees; null
// writes nothing.
using HeaderProc = char* (*)();

// The application callback of class 4: the log name and the record's text.
using AppLogCallback = void (*)(const char* name, const char* text);

// The class whose records go to the application callback.
inline constexpr int32_t kAppLogClass = 4;

// Preference indices of `SetPref`.
inline constexpr int32_t kPrefMode = 0;            // text: fopen mode ("a"); the text must outlive its use
inline constexpr int32_t kPrefPreamble = 1;        // HeaderProc
inline constexpr int32_t kPrefDayHeader = 2;       // HeaderProc
inline constexpr int32_t kPrefDisabled = 3;        // flag: the class writes nothing
inline constexpr int32_t kPrefNoTimestamp = 4;     // flag: records carry no time prefix
inline constexpr int32_t kPrefKeepOpenTime = 5;    // ms a file stays open (30000)
inline constexpr int32_t kPrefKeepActiveTime = 6;  // ms a file stays open without a record (15000)
inline constexpr int32_t kPrefLogDir = 7;          // text: the folder of relative names (copied)

// One preference value, read as a text, a procedure, a flag (bit 0) or a
// number according to its index.
class PrefValue {
 public:
  PrefValue(bool flag) : bits_(flag ? 1 : 0) {}
  PrefValue(int number) : bits_(static_cast<uint32_t>(number)) {}
  PrefValue(uint32_t number) : bits_(number) {}
  PrefValue(const char* text) : bits_(reinterpret_cast<uintptr_t>(text)) {}
  PrefValue(HeaderProc proc) : bits_(reinterpret_cast<uintptr_t>(proc)) {}
  PrefValue(std::nullptr_t) : bits_(0) {}

  const char* Text() const { return reinterpret_cast<const char*>(bits_); }
  HeaderProc Proc() const { return reinterpret_cast<HeaderProc>(bits_); }
  uint32_t Number() const { return static_cast<uint32_t>(bits_); }
  bool Flag() const { return bits_ & 1; }

 private:
  uintptr_t bits_;
};

// Writes one formatted record to the log file `name` of the class (class 4:
// to the application callback, cut to 1023 characters; nothing without a
// callback). Nothing for a negative class, a null name or a disabled class.
void Printf(int32_t logClass, const char* name, const char* format, ...) TARNWICK_PRINTF(3, 4);
void VPrintf(int32_t logClass, const char* name, const char* format, va_list arguments);

// Writes the bytes as one record, the file opened in binary append mode.
// Class 4 ignores it.
void Write(int32_t logClass, const char* name, const void* data, size_t count);

// Sets one preference of the class (see the indices above), growing the
// class table when needed. `kPrefLogDir` stores a copy with '\\' turned into
// '/' (null clears it); flags keep bit 0 of the value. Other indices are
// ignored.
void SetPref(int32_t logClass, int32_t index, PrefValue value);

// A class number not used by the library's own classes: the current class
// count, at least 5. -1 after shutdown.
int32_t NewClass();

// Closes every open log file, of every class. The files are reopened by
// their next record, with neither preamble nor day header while they exist.
void Flush(int32_t logClass);

// Closes the files that the idle rule closes (see above); the background
// thread calls it every five seconds.
void Service();

// Sets (null: clears) the application callback of class 4.
void SetAppLogCallback(AppLogCallback callback);

// Writes into `output` (of `size` bytes) the path that a record of the class
// for `name` is written to, creating its folders when asked. The file part
// is copied up to size − 20 characters. False, with whatever fitted, when
// the path was cut (such a path is never opened); also after shutdown.
bool Expand(int32_t logClass, const char* name, char* output, size_t size, bool createDirectories);

}  // namespace Tarnwick::Log
