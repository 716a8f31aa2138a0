// Journal lines: built with rapidjson's writer, appended with one write each,
// read back with its DOM parser.
#include "Journal.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Standin::Journal {

int64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut, not rounded: 2 s and 1500999 ns give 2001500.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Works by scanning, without a parser. With the key "token", the text {"token": "abc"} is copied
// up to and including the value's opening quote, then comes the mask, and copying resumes at the
// closing quote, giving {"token": "<masked>"}.
std::string MaskMember(const std::string& text, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, from)) {
    size_t cursor = at + quoted.size();
    while (cursor < text.size() && (text[cursor] == ' ' || text[cursor] == '\t' || text[cursor] == '\n' ||
                                    text[cursor] == '\r' || text[cursor] == ':')) {
      ++cursor;
    }
    // A number, null or the end of the text follows, so there is no string to mask. The part
    // passed over is copied unchanged and the search goes on behind it.
    if (cursor >= text.size() || text[cursor] != '"') {
      out.append(text, from, cursor - from);
      from = cursor;
      continue;
    }
    // The value runs to the next quote that no backslash escapes.
    size_t end = cursor + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(text, from, cursor + 1 - from);
    out += kMasked;
    // A backslash steps over two characters, so `end` can pass the text's end when the value is
    // cut off; the bound keeps the final append valid. Such an unclosed value is masked to the
    // end.
    from = std::min(end, text.size());
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The writer holds a reference to the buffer, so the buffer must be declared, and thus built,
// first. `finished` marks the object as closed; from then on `text` holds the result.
struct Line::Impl {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
  std::string text;
  bool finished = false;

  void Key(const char* key) { writer.Key(key); }
  void String(const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  }
};

Line::Line(const char* event) : impl_(std::make_unique<Impl>()) {
  // The object stays open while members are added; `Text` closes it.
  impl_->writer.StartObject();
  impl_->Key("time_us");
  impl_->writer.Int64(NowMicroseconds());
  impl_->Key("event");
  impl_->writer.String(event);
}

// Defined here because destroying the `unique_ptr` needs the complete `Impl`, which the header
// only declares.
Line::~Line() = default;

// Without this overload a string literal would pick the bool one, as a pointer converts to bool
// before it converts to std::string. Null is written as an empty string.
Line& Line::Add(const char* key, const char* value) { return Add(key, std::string(value ? value : "")); }

Line& Line::Add(const char* key, const std::string& value) {
  // Once the closing brace is written, another member would spoil the JSON, so late additions are
  // ignored here and in the other overloads.
  if (impl_->finished) return *this;
  impl_->Key(key);
  impl_->String(value);
  return *this;
}

Line& Line::Add(const char* key, int64_t value) {
  if (impl_->finished) return *this;
  impl_->Key(key);
  impl_->writer.Int64(value);
  return *this;
}

Line& Line::Add(const char* key, bool value) {
  if (impl_->finished) return *this;
  impl_->Key(key);
  impl_->writer.Bool(value);
  return *this;
}

Line& Line::Add(const char* key, const std::vector<std::string>& values) {
  if (impl_->finished) return *this;
  impl_->Key(key);
  impl_->writer.StartArray();
  for (const std::string& value : values) impl_->String(value);
  impl_->writer.EndArray();
  return *this;
}

Line& Line::Add(const char* key, const HeaderList& members) {
  if (impl_->finished) return *this;
  impl_->Key(key);
  impl_->writer.StartObject();
  for (const auto& [name, value] : members) {
    impl_->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    impl_->String(value);
  }
  impl_->writer.EndObject();
  return *this;
}

// The first call closes the object and later calls return the same text. The writer escapes
// newlines inside strings, so the one added here is the only one in the line, which `ReadEntries`
// relies on to split the file. The reference lasts as long as the line does.
const std::string& Line::Text() {
  if (!impl_->finished) {
    impl_->writer.EndObject();
    impl_->text.assign(impl_->buffer.GetString(), impl_->buffer.GetSize());
    impl_->text += '\n';
    impl_->finished = true;
  }
  return impl_->text;
}

Writer::~Writer() {
  if (fd_ >= 0) close(fd_);
}

bool Writer::Open(const std::string& path) {
  // The old file is closed before the new one is tried, so after a failure no file is open and the
  // path is empty.
  if (fd_ >= 0) close(fd_);
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  path_ = fd_ >= 0 ? path : std::string();
  return fd_ >= 0;
}

void Writer::Write(Line& line) {
  if (fd_ < 0) return;
  const std::string& text = line.Text();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd_, text.data() + done, text.size() - done);
    // An interrupted call wrote nothing and is repeated. Any other failure gives up the rest of
    // the line, without a report to the caller.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

std::string Entry::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

namespace {

std::string AsJsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Strings come back without quotes or escapes, other values as compact JSON: 42 becomes "42" and a
// null becomes "null".
std::string AsString(const rapidjson::Value& value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : AsJsonText(value);
}

// The text member of an entry that a line's member of that name fills.
std::string Entry::*TextField(const std::string& name) {
  // Pairs each member name with a pointer to the field it fills, so a new plain text field needs
  // just one more row here besides its declaration in `Entry`.
  static const std::pair<const char*, std::string Entry::*> kFields[] = {
      {"event", &Entry::event}, {"transport", &Entry::transport}, {"verb", &Entry::verb},
      {"path", &Entry::path},   {"auth", &Entry::auth},           {"body", &Entry::body},
      {"uid", &Entry::uid},     {"bundle", &Entry::bundle}};
  for (const auto& [key, field] : kFields) {
    if (name == key) return field;
  }
  return nullptr;
}

}  // namespace

bool ParseEntry(const std::string& line, Entry& entry) {
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  if (document.HasParseError() || !document.IsObject()) return false;
  // Reset only after a successful parse, so a bad line leaves the caller's entry as it was, and a
  // good one keeps nothing from an earlier line.
  entry = Entry();
  entry.raw = line;
  const rapidjson::Value& object = document;
  for (const auto& member : object.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    const rapidjson::Value& value = member.value;
    // Each branch tests the type as well as the name. A known name with an unexpected type, such
    // as a "status" holding text, falls through to `other` instead of being lost.
    if (name == "time_us" && value.IsInt64()) {
      entry.timeUs = value.GetInt64();
    } else if (name == "status" && value.IsInt64()) {
      entry.status = value.GetInt64();
    } else if (name == "pid" && value.IsInt64()) {
      entry.pid = value.GetInt64();
    } else if (name == "headers" && value.IsObject()) {
      for (const auto& header : value.GetObject()) {
        entry.headers.emplace_back(std::string(header.name.GetString(), header.name.GetStringLength()),
                                   AsString(header.value));
      }
    } else if (name == "arguments" && value.IsArray()) {
      for (const auto& argument : value.GetArray()) entry.arguments.push_back(AsString(argument));
    } else if (std::string Entry::*field = TextField(name); field && value.IsString()) {
      entry.*field = AsString(value);
    } else {
      // A name that comes twice keeps its last value here, while repeated headers above are all
      // kept in order.
      entry.other[name] = AsString(value);
    }
  }
  return true;
}

// A file that cannot be opened gives empty text and so no entries. For "a\nb" the first newline is
// at 1 and the scan resumes at 2; no newline follows, so "b" is left out.
std::vector<Entry> ReadEntries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<Entry> entries;
  size_t from = 0;
  // Only lines that end in a newline are complete; a writer may be midway
  // through the last one.
  for (size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', from)) {
    Entry entry;
    if (ParseEntry(all.substr(from, end - from), entry)) entries.push_back(std::move(entry));
    from = end + 1;
  }
  return entries;
}

}  // namespace Standin::Journal
