// The items of a manifest: the field lines each one knows, its text form as
// a manifest holds it, and the time-of-day usage of servers.
//
// Every exported item reads back into the same item: ids and values are
// written as they were read, and a file names its server path by the path
// item's id (not the path that finalising put in its place).
#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/String.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Tarnwick::Streaming::Manifests {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

bool Is(const char* tag, const char* name) { return String::EqualI(tag, name); }

// Reads a leading decimal number and stops at the first character that is not part of one, so text
// without a number gives 0 and raises no error. The value must not be null.
int32_t ToInt(const char* value) { return static_cast<int32_t>(std::strtol(value, nullptr, 10)); }

// Appends one "name=value\r\n" line (a field line is indented by a tab).
void Line(Tarnwick::string& out, bool field, const char* name, const char* value) {
  if (field) out += '\t';
  out += name;
  out += '=';
  out += value;
  out += "\r\n";
}

// Numbers are always field lines, so this overload takes no flag. The longest 64-bit value, with
// its sign, has 20 characters and fits the buffer. The cast is there because int64_t is not long
// long on every platform, while %lld demands it.
void Line(Tarnwick::string& out, const char* name, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  Line(out, true, name, text);
}

// Turns nanoseconds since midnight into hours and minutes without zero padding: 485 minutes
// becomes "8:5", which ParseTimestamp reads back as 8:05. Anything below a whole minute is
// dropped, which loses nothing for times that came from ParseTimestamp.
void TimeText(char* text, size_t size, int64_t time) {
  const int64_t minutes = time / (60 * kNanosecondsPerSecond);
  std::snprintf(text, size, "%d:%d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

}  // namespace

// ---- Base ------------------------------------------------------------------------

bool ManifestItem::HandleTag(const char*, const char*) { return false; }

void ManifestItem::Export(Tarnwick::string&) const {}

// The string overload does the formatting; this one only copies its result into the caller's
// buffer, passing on the size as the limit.
void ManifestItem::Export(char* buffer, unsigned long size) const {
  Tarnwick::string text;
  Export(text);
  String::Copy(buffer, text.c_str(), size);
}

// ---- Files -----------------------------------------------------------------------

bool FileItem::HandleTag(const char* tag, const char* value) {
  // Single values are overwritten when a tag repeats, so the last line wins, while "tag" and
  // "validserver" lines add up. The false at the end tells the caller that the tag is not one of a
  // file's.
  if (Is(tag, "name")) {
    name = value;
  } else if (Is(tag, "size")) {
    size = StrToInt64(value);
  } else if (Is(tag, "fileversion")) {
    fileVersion = ToInt(value);
  } else if (Is(tag, "flags")) {
    flags = ToInt(value);
  } else if (Is(tag, "path")) {
    path = value;
    // Keeps the id as it was read. The path member can be replaced later, and Export needs the id
    // to name the path item again.
    pathId = value;
  } else if (Is(tag, "transportitem")) {
    transportItemId = value;
  } else if (Is(tag, "priority")) {
    priority = ToInt(value);
  } else if (Is(tag, "tag")) {
    tags.emplace_back(value);
  } else if (Is(tag, "validserver")) {
    validServers.emplace_back(value);
  } else {
    return false;
  }
  return true;
}

void FileItem::Export(Tarnwick::string& out) const {
  // A file without a positive size leaves no text at all, not even its id line.
  if (size <= 0) return;
  Line(out, false, "file", id.c_str());
  Line(out, true, "name", name.c_str());
  Line(out, "size", size);
  Line(out, "fileversion", fileVersion);
  Line(out, "flags", flags);
  Line(out, true, "path", pathId.c_str());
  if (!transportItemId.empty()) Line(out, true, "transportitem", transportItemId.c_str());
  // A negative priority counts as not given and gets no line; 0 is a real priority and is written.
  if (priority >= 0) Line(out, "priority", priority);
  for (const Tarnwick::string& server : validServers) Line(out, true, "validserver", server.c_str());
  for (const Tarnwick::string& text : tags) Line(out, true, "tag", text.c_str());
}

// Every tag of the file must be among the wanted ones; wanted tags that the file lacks do not
// matter. A file tagged a and b passes for {a, b, c} and fails for {a}. A file without tags passes
// for any list, even an empty one.
bool FileItem::FilterOnTags(const std::vector<Tarnwick::string>& wanted) const {
  return std::all_of(tags.begin(), tags.end(), [&](const Tarnwick::string& tag) {
    return std::find(wanted.begin(), wanted.end(), tag) != wanted.end();
  });
}

// ---- Servers ---------------------------------------------------------------------

bool ServerItem::HandleTag(const char* tag, const char* value) {
  if (Is(tag, "location")) {
    location = value;
  } else if (Is(tag, "timeslotid")) {
    timeslotIds.emplace_back(value);
  } else if (Is(tag, "candeactivate")) {
    canDeactivate = ToInt(value);
  } else if (Is(tag, "maxretry")) {
    maxRetry = ToInt(value);
  } else {
    return false;
  }
  return true;
}

void ServerItem::Export(Tarnwick::string& out) const {
  Line(out, false, "server", id.c_str());
  Line(out, true, "location", location.c_str());
  for (const Tarnwick::string& slot : timeslotIds) Line(out, true, "timeslotid", slot.c_str());
  Line(out, "candeactivate", canDeactivate);
  Line(out, "maxretry", maxRetry);
}

// Turns a daily time slot into entries of usageSlots, where each entry holds from its start until
// the next one begins. Equal times mean the whole day and replace everything inserted before, so
// the order of calls matters. On an empty list, 22:00 to 6:00 at usage 40 gives 0:00 at 40, 6:00
// at 100 and 22:00 at 40.
void ServerItem::InsertTimeslot(const TimeslotItem& slot) {
  if (slot.start == slot.end) {
    // The usage holds all day.
    usageSlots.assign(1, UsageSlot{0, slot.usage});
  } else if (slot.start < slot.end) {
    InsertUsageSlot({slot.start, slot.usage}, slot.end);
  } else {
    // Spans midnight: from 00:00 to the end, and from the start on.
    InsertUsageSlot({0, slot.usage}, slot.end);
    // An end of 0 stands for midnight: the entry runs to the end of the day and needs no closing
    // entry.
    InsertUsageSlot({slot.start, slot.usage}, 0);
  }
}

void ServerItem::InsertUsageSlot(UsageSlot slot, int64_t end) {
  for (size_t i = 0; i < usageSlots.size(); ++i) {
    // The list is kept in ascending order of start, which GetUsage relies on. An entry with the
    // same start does not count as earlier, so the new one goes in front of it.
    if (usageSlots[i].start < slot.start) continue;
    usageSlots.insert(usageSlots.begin() + static_cast<ptrdiff_t>(i), slot);
    // The slot that was here resumes at the end, and swallows every slot that
    // started within the new one, taking over the last one's usage.
    UsageSlot& resumed = usageSlots[i + 1];
    resumed.start = end;
    // With entries 8:00 at 50 and 18:00 at 100, inserting 8:00 to 18:00 at 20 first moves the old
    // 8:00 entry to 18:00. The entry already at 18:00 is then absorbed and its 100 taken over,
    // leaving 8:00 at 20 and 18:00 at 100.
    while (i + 2 < usageSlots.size() && usageSlots[i + 2].start <= end) {
      resumed.usage = usageSlots[i + 2].usage;
      usageSlots.erase(usageSlots.begin() + static_cast<ptrdiff_t>(i + 2));
    }
    return;
  }
  // No entry starts at or after the new one, so it goes last. Unless it runs to midnight, a
  // closing entry returns the usage to 100 from its end on.
  usageSlots.push_back(slot);
  if (end != 0) usageSlots.push_back({end, 100});
}

// Gives the usage of the last entry that starts at or before the time, in nanoseconds since
// midnight. With 8:00 at 50 and 18:00 at 100, noon gives 50 and 7:00 gives 0, as no entry has
// begun. An inactive server gives 0 whatever its entries say.
int32_t ServerItem::GetUsage(int64_t time) const {
  if (!active.load(std::memory_order_relaxed)) return 0;
  int32_t usage = 0;
  for (const UsageSlot& slot : usageSlots) {
    if (slot.start > time) break;
    usage = slot.usage;
  }
  return usage;
}

// ---- The small items ----------------------------------------------------------------

bool ServerPathItem::HandleTag(const char* tag, const char* value) {
  if (!Is(tag, "path")) return false;
  path = value;
  return true;
}

void ServerPathItem::Export(Tarnwick::string& out) const {
  Line(out, false, "serverpath", id.c_str());
  Line(out, true, "path", path.c_str());
}

bool ParameterItem::HandleTag(const char* tag, const char* text) {
  if (!Is(tag, "value")) return false;
  value = text;
  return true;
}

void ParameterItem::Export(Tarnwick::string& out) const {
  Line(out, false, "parameter", id.c_str());
  Line(out, true, "value", value.c_str());
}

bool TransportItem::HandleTag(const char* tag, const char* value) {
  if (Is(tag, "md5size")) {
    md5Size = ToInt(value);
  } else if (Is(tag, "splitsize")) {
    splitSize = ToInt(value);
  } else {
    return false;
  }
  return true;
}

void TransportItem::Export(Tarnwick::string& out) const {
  Line(out, false, "transport", id.c_str());
  Line(out, "md5size", md5Size);
  Line(out, "splitsize", splitSize);
}

bool TimeslotItem::HandleTag(const char* tag, const char* value) {
  if (Is(tag, "starttime")) {
    start = ParseTimestamp(value);
  } else if (Is(tag, "endtime")) {
    end = ParseTimestamp(value);
  } else if (Is(tag, "usage")) {
    usage = ToInt(value);
  } else {
    return false;
  }
  return true;
}

void TimeslotItem::Export(Tarnwick::string& out) const {
  char text[32];
  Line(out, false, "timeslot", id.c_str());
  TimeText(text, sizeof text, start);
  Line(out, true, "starttime", text);
  TimeText(text, sizeof text, end);
  Line(out, true, "endtime", text);
  Line(out, "usage", usage);
}

// "18:30" becomes 66,600 seconds, in nanoseconds. Null, malformed or out-of-range text gives 0,
// which cannot be told from midnight. Hour 24 is accepted, so "24:00" can name the end of a day as
// 86,400 seconds.
int64_t TimeslotItem::ParseTimestamp(const char* text) {
  int hours = 0, minutes = 0;
  if (!text || std::sscanf(text, "%d:%d", &hours, &minutes) != 2) return 0;
  if (hours < 0 || hours > 24 || minutes < 0 || minutes > 59) return 0;
  return (int64_t{hours} * 3600 + int64_t{minutes} * 60) * kNanosecondsPerSecond;
}

// The time of day on the same scale as the slot times, nanoseconds since midnight, so that it can
// be compared with them. The date is dropped.
int64_t TimeslotItem::GetAdjustedUtcTime() {
  Time::TimeRec now;
  Time::BreakTime(Time::GetTimestamp(), now);
  return (int64_t{now.hour} * 3600 + int64_t{now.minute} * 60 + now.second) * kNanosecondsPerSecond;
}

// ---- Transport information -----------------------------------------------------------

TransportInfo::TransportInfo(TransportItem* transport, const char* url, const char* relativePath, int32_t maxRetries,
                             URL::ServerList* serverList)
    : transport(transport), url(url ? url : ""), relativePath(relativePath ? relativePath : ""),
      maxRetries(maxRetries), serverList(serverList) {
  // Takes one reference on the server list, which the destructor gives back with Release. Without
  // a list, both do nothing.
  if (serverList) Lock::Atomic::Increment(&serverList->count);
}

TransportInfo::~TransportInfo() {
  if (serverList) serverList->Release();
}

}  // namespace Tarnwick::Streaming::Manifests
