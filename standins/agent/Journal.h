// Standin::Journal — the journals of the stand-in programs, and their reading.
//
// A journal is a text file of JSON objects, one a line, appended in the order
// things happened. Every line has "time_us" (microseconds of the realtime
// clock, so lines of different processes compare) and "event" (what the
// line records); the other members depend on the event. Lines are written
// whole with one append each, so readers never see half a line of a writer
// that is still running, and several processes may share one journal.
//
// Secrets never reach a journal: the writers mask tokens and keys before
// they build a line (`MaskMember`, `kMasked`).
//
// Writing: `Line` builds one object member by member; `Writer` appends
// finished lines to a file and may be used from any thread (each line is one
// write on a descriptor opened for appending). Reading:
// `ReadEntries` parses a whole journal into `Entry` records, skipping a last
// line that is still incomplete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Standin::Journal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a masked value is replaced by.
inline constexpr const char* kMasked = "<masked>";

// Microseconds of the realtime clock.
int64_t NowMicroseconds();

// The text with the string value of every member `key` of the JSON text
// replaced by `kMasked`; everything else stays byte for byte. Text that is
// not JSON is scanned the same way, so a key in it is masked all the same.
std::string MaskMember(const std::string& text, const std::string& key);

// One journal line under construction: {"time_us": now, "event": event, ...}.
class Line {
 public:
  explicit Line(const char* event);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Add(const char* key, const char* value);
  Line& Add(const char* key, const std::string& value);
  Line& Add(const char* key, int64_t value);
  Line& Add(const char* key, int value) { return Add(key, static_cast<int64_t>(value)); }
  Line& Add(const char* key, bool value);
  Line& Add(const char* key, const std::vector<std::string>& values);
  // An object of the pairs in their order (a name given twice appears twice).
  Line& Add(const char* key, const HeaderList& members);
  // The finished line, ending in a newline; the line takes no more members.
  const std::string& Text();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends lines to a journal file (created 0644 when missing).
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False (and nothing written later) when the file cannot be opened.
  bool Open(const std::string& path);
  // Appends the line; nothing when no file is open.
  void Write(Line& line);
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// One line as read back. Members a line does not have stay empty (numbers
// -1); `raw` is the line itself.
struct Entry {
  int64_t timeUs = -1;
  std::string event;
  // Requests: "http" or "pipe", the verb, the path, the headers as
  // received, "none", "valid", "stale" or "invalid" for the Authorization
  // header, the body, and the answer's status (0 for a dropped or short
  // answer).
  std::string transport;
  std::string verb;
  std::string path;
  HeaderList headers;
  std::string auth;
  std::string body;
  int64_t status = -1;
  // Starts and launches: the arguments, the process id; launches: the game,
  // the bundle started.
  std::vector<std::string> arguments;
  int64_t pid = -1;
  std::string uid;
  std::string bundle;
  // Everything else of the line by name: strings as they are, other values
  // as JSON text.
  std::map<std::string, std::string> other;
  std::string raw;

  // The first header of that name, matched without regard to case; "" when
  // absent.
  std::string Header(const std::string& name) const;
};

// Every complete line of the file; empty when it cannot be read. Lines that
// do not parse are skipped.
std::vector<Entry> ReadEntries(const std::string& path);
bool ParseEntry(const std::string& line, Entry& entry);

}  // namespace Standin::Journal
