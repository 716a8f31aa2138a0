// The manifest instance: reading and finalising the text, the lookups of the
// streaming layer and the storage system, the server choice, the listings of
// folder walks and the written copy.
//
// Files are kept under the inode id of their local path (the base folder
// joined with the file id), which is what an open of that path asks for.
#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Tarnwick::Streaming {

using Manifests::FileItem;
using Manifests::ManifestItem;
using Manifests::ServerItem;

namespace {

constexpr int32_t kCategory = Debug::kCategoryStreaming;

void Report(const char* text) { File::AddToLastErrorStack(0, text, kCategory); }

// The format must hold exactly one %s, because the argument is the single value passed to it.
void Report(const char* format, const char* argument) {
  File::AddToLastErrorStack(0, String::QuickFormat<1024>(format, argument), kCategory);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text between the pointers without leading and trailing blanks.
void Trimmed(const char* begin, const char* end, Tarnwick::string& out) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  // A text of blanks only leaves both pointers equal and gives an empty string. The old content of
  // `out` is replaced, so `Parse` can reuse the same two strings for every line.
  out.assign(begin, static_cast<size_t>(end - begin));
}

bool IsHttpURL(const char* text) { return String::EqualI(text, "http://", 7); }

// The size test comes first, so that the comparison never asks for more characters than the text
// has. Callers rule out an empty prefix beforehand.
bool StartsWithI(const Tarnwick::string& text, const Tarnwick::string& prefix) {
  return text.size() >= prefix.size() && String::EqualI(text.c_str(), prefix.c_str(), prefix.size());
}

// Lowers ASCII letters only and turns null into an empty string. The include chain stores its keys
// in this form, so a cycle is found even when the spelling differs in case.
Tarnwick::string Lowered(const char* text) {
  Tarnwick::string lowered(text ? text : "");
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered;
}

// The path made absolute, in universal form, without a trailing separator
// (the root stays "/"); empty when it cannot be made absolute.
Tarnwick::string AbsolutePath(const char* path) {
  char buffer[File::kPathBufferSize];
  if (!path || !*path) return {};
  // With a separator behind it, a last "." or ".." component is resolved too.
  const Tarnwick::string folder = Tarnwick::string(path) + "/";
  if (!File::MakeAbsolutePath(folder.c_str(), buffer, sizeof buffer, false)) return {};
  Tarnwick::string absolute(buffer);
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return absolute;
}

// Whether a file id names a path below the base folder: relative, and no
// component empty, "." or "..".
bool IsSafeFileId(const char* id) {
  // The terminator counts as a separator below, so the last component is checked like the others.
  // A leading or trailing separator gives a component of length 0, which refuses "/a" and "a/"; in
  // "a/../b" the second component has length 2 and is refused as "..".
  if (!id || !*id) return false;
  const char* component = id;
  for (const char* p = id;; ++p) {
    if (*p == '/' || *p == '\\' || *p == '\0') {
      const size_t length = static_cast<size_t>(p - component);
      if (length == 0) return false;
      if (length == 1 && component[0] == '.') return false;
      if (length == 2 && component[0] == '.' && component[1] == '.') return false;
      if (*p == '\0') return true;
      component = p + 1;
    }
  }
}

// Guards the creation and deletion of the instance, not its use: `Get` hands the pointer out after
// the lock is released, so `Shutdown` must wait until no other thread works with the manifest.
Tarnwick::Lock::ConstructOnce<Tarnwick::Lock::RMutex> s_instanceMutex;
ManifestInfo* s_instance = nullptr;

}  // namespace

Util::Digest<16> ManifestInfo::DigestOf(const void* data, size_t size) {
  Util::MD5 md5;
  md5.Prepare();
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // `Process` is given a 32-bit count, so a larger block goes in pieces of at most UINT32_MAX
    // bytes. With size 0 the data pointer is not read and the result is the MD5 of empty input.
    const auto piece = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    md5.Process(bytes, piece);
    bytes += piece;
    size -= piece;
  }
  Util::Digest<16> digest;
  md5.Finish(digest);
  return digest;
}

std::atomic<uint32_t> ManifestInfo::s_attemptTimeoutCapMs{120'000};
// Loaded once at the start of `Initialize`, so a change takes effect with the next read, not the
// running one.
std::atomic<uint32_t> ManifestInfo::s_readBudgetMs{600'000};

uint32_t ManifestRandomNumberGenerator::RandomGenerator(uint32_t n) {
  // Zero is answered directly because a modulo by zero is undefined. Otherwise the result lies in
  // 0 to n - 1, which the weighted draw in `GetRandomServerLocation` relies on.
  return n == 0 ? 0 : static_cast<uint32_t>(std::rand()) % n;
}

// ---- The instance ------------------------------------------------------------------

ManifestInfo* ManifestInfo::Get() {
  Lock::ScopedMutex hold(s_instanceMutex.Get()->mutex);
  if (!s_instance) s_instance = new ManifestInfo;
  return s_instance;
}

void ManifestInfo::Shutdown() {
  Lock::ScopedMutex hold(s_instanceMutex.Get()->mutex);
  delete s_instance;
  s_instance = nullptr;
}

ManifestInfo::ManifestInfo()
    : m_serverList(new URL::ServerList),
      m_baseFolder(AbsolutePath(".")),
      m_random(new ManifestRandomNumberGenerator),
      m_download(new System_Streaming::HttpCallback) {
  // This is the manifest's own reference to the list; the destructor gives it back.
  Lock::Atomic::Increment(&m_serverList->count);
  // The seed belongs to the whole process, so it also restarts the sequence for other users of
  // `rand`.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

ManifestInfo::~ManifestInfo() {
  delete m_download;
  delete m_random;
  // Released instead of deleted, because others may hold references to the list and outlive the
  // manifest.
  m_serverList->Release();
}

// Takes ownership of the generator and deletes the previous one. Null puts the default generator
// back, so `m_random` is never null.
void ManifestInfo::SetRandomGenerator(ManifestRandomNumberGenerator* generator) {
  delete m_random;
  m_random = generator ? generator : new ManifestRandomNumberGenerator;
}

bool ManifestInfo::Initialize(const char* manifestPath, const char* baseDir, const char* cachedPath) {
  // Must be set before anything is read: `OpenItem` derives each file's local path, and from it
  // the key in `m_files`, from this folder.
  m_baseFolder = AbsolutePath(baseDir && *baseDir ? baseDir : ".");
  // One time budget for everything this read downloads.
  m_download->StartBudget(s_readBudgetMs.load());
  // A null manifest path counts as loaded without reading. Otherwise both the reading and the
  // finalising must succeed for the result to be kept.
  bool loaded = !manifestPath || (ReadManifestFile(manifestPath) && FinalizeManifestItems());
  if (!loaded && cachedPath) {
    // A failed read can leave part of its items in the maps, and they would mix with those of the
    // cached copy.
    Clear();
    loaded = ReadManifestFile(cachedPath) && FinalizeManifestItems();
    // Set after `Clear`, which resets the flag, and only when the cached copy itself was read and
    // finalised.
    m_cachedVersion = loaded;
  } else if (loaded && manifestPath && cachedPath) {
    // The result is not passed on: a cache that cannot be written does not make a successful read
    // fail.
    WriteManifestFile(cachedPath);
  }
  m_download->EndBudget();
  return loaded;
}

void ManifestInfo::Clear() {
  m_version = 0;
  m_servers.clear();
  m_timeslots.clear();
  m_serverPaths.clear();
  m_parameters.clear();
  m_transports.clear();
  m_files.clear();
  m_md5List.clear();
  m_md5ListText.clear();
  m_md5ListTextMade = false;
  m_cachedVersion = false;
  // The deadline is carried across `Reset`, so that the second read in `Initialize` spends what is
  // left of the same budget and does not run without a limit.
  const uint32_t deadline = m_download->deadlineMs;
  m_download->Reset();
  m_download->deadlineMs = deadline;
}

// ---- Reading ------------------------------------------------------------------------

bool ManifestInfo::ReadManifestFile(const char* path) {
  ReadContext context;
  // The top text is the first link of the chain; without it, a manifest that includes itself would
  // be caught one round later.
  context.chain.push_back(Lowered(path));
  return Read(path, context);
}

bool ManifestInfo::ReadIndirectFile(const char* url) {
  ReadContext context;
  context.chain.push_back(Lowered(url));
  return ReadIndirect(url, context);
}

bool ManifestInfo::ReadIndirectFile(URL::ServerList* list, const char* path) {
  ReadContext context;
  // The prefix keeps a path on the servers apart from a disk path or URL with the same spelling.
  // `Include` builds its keys in the same way.
  context.chain.push_back("partial:" + Lowered(path));
  return ReadIndirect(list, path, context);
}

bool ManifestInfo::ReadDirectFile(const char* path) {
  ReadContext context;
  context.chain.push_back(Lowered(path));
  return ReadDirect(path, context);
}

bool ManifestInfo::ReadDirectFileFromBuffer(const char* buffer, size_t size) {
  ReadContext context;
  // A buffer has no name, so the chain starts empty. The origin is empty too, so the text has the
  // rights of one read from disk and may include local files and any URL.
  return Parse(buffer, size, context);
}

bool ManifestInfo::Read(const char* path, ReadContext& context) {
  if (!path) return false;
  return IsHttpURL(path) ? ReadIndirect(path, context) : ReadDirect(path, context);
}

bool ManifestInfo::ReadDirect(const char* path, ReadContext& context) {
  void* buffer = nullptr;
  uint32_t size = 0;
  if (!Tarnwick::File::LoadFile(path, buffer, &size)) {
    Report("Manifests::ReadDirectFile - LoadFile failed");
    return false;
  }
  const bool parsed = Parse(static_cast<const char*>(buffer), size, context);
  // The buffer can go at once, since `Parse` copies tags and values into strings of its own and
  // keeps no pointer into it.
  Tarnwick::File::UnloadFile(buffer);
  // Pushed on top of the record that a failing line may have left, so the stack shows both the
  // cause and the file read that it ended.
  if (!parsed) Report("Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
  return parsed;
}

bool ManifestInfo::Parse(const char* buffer, size_t size, ReadContext& context) {
  if (!buffer) return false;
  // Taken before the first line is parsed. A text refused later therefore still has its digest in
  // the list, and a manifest stands before the ones it includes.
  m_md5List.push_back(DigestOf(buffer, size));
  m_md5ListTextMade = false;

  ManifestItem* current = nullptr;
  Tarnwick::string tag, value;
  const char* end = buffer + size;
  // Ends at the given size or at a zero byte, whichever comes first, so the buffer needs no
  // terminator.
  for (const char* line = buffer; line < end && *line;) {
    const char* lineEnd = line;
    while (lineEnd < end && *lineEnd && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    const char* next = lineEnd;
    while (next < end && (*next == '\r' || *next == '\n')) ++next;

    const auto length = static_cast<size_t>(lineEnd - line);
    // A line without "=" is accepted only when it is blank; anything else ends the read with a
    // failure.
    const char* firstEquals = static_cast<const char*>(std::memchr(line, '=', length));
    if (!firstEquals) {
      Trimmed(line, lineEnd, tag);
      if (!tag.empty()) {
        Report("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
        return false;
      }
      line = next;
      continue;
    }
    // Searches backwards for the last "=", and keeps the first when it is the only one. In "name =
    // x = y.dat" the tag is "name" and the value "y.dat"; the "x" between them is dropped.
    const char* lastEquals = firstEquals;
    for (const char* p = lineEnd - 1; p > firstEquals; --p) {
      if (*p == '=') {
        lastEquals = p;
        break;
      }
    }
    Trimmed(line, firstEquals, tag);
    Trimmed(lastEquals + 1, lineEnd, value);
    line = next;

    if (String::EqualI(tag.c_str(), "version")) {
      // Text that is no number gives 0. The version is shared by the whole read, so a later line,
      // also one in an included manifest, replaces it, and `FinalizeManifestItems` goes by the
      // last one.
      m_version = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
      if (m_version == 1) return false;
    } else if (String::EqualI(tag.c_str(), "manifest") || String::EqualI(tag.c_str(), "manifest_partial")) {
      // One failed include fails the text that names it, and so on up to the top, each level
      // adding its own record.
      if (!Include(tag.c_str(), value.c_str(), context)) {
        Report(String::EqualI(tag.c_str(), "manifest")
                   ? "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"
                   : "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
        return false;
      }
    } else if (!current || !current->HandleTag(tag.c_str(), value.c_str())) {
      // The current item is asked first, so a tag it knows is taken as its field even when the
      // same word could open an item. Only a tag it refuses gets here.
      if (!OpenItem(tag.c_str(), value.c_str(), current)) return false;
    }
  }
  return true;
}

// Opens the item the tag names, which becomes the current one. An unknown
// tag is reported and leaves no current item; only an unsafe file id fails.
bool ManifestInfo::OpenItem(const char* tag, const char* value, ManifestItem*& current) {
  // Cleared before the tag is looked at. After an unknown tag, the field lines that follow thus
  // reach no item; each is reported in turn until a known tag opens one.
  current = nullptr;
  const auto open = [&](auto& map) {
    // Erasing first means that a second definition of an id starts from default fields and
    // inherits nothing from the first. The later definition wins as a whole.
    map.erase(value);
    auto& item = map[value];
    item.id = value;
    current = &item;
  };
  if (String::EqualI(tag, "file")) {
    Tarnwick::string localPath;
    if (!IsSafeFileId(value) || !MakeLocalPath(value, localPath)) {
      Report("ManifestInfo::ReadDirectFileFromBuffer - file id must be a relative path inside the base folder: %s",
             value);
      return false;
    }
    // The key comes from the local path and not from the id text, so two ids that lead to the same
    // inode share one entry, and the later one replaces the earlier.
    const int32_t inode = System_File::GetInode(localPath.c_str());
    m_files.erase(inode);
    FileItem& file = m_files[inode];
    file.id = value;
    file.localPath = std::move(localPath);
    current = &file;
  } else if (String::EqualI(tag, "server")) {
    m_servers.erase(value);
    // A server holds atomics and cannot be copied, so it is built inside the map and filled there.
    ServerItem& server = m_servers.try_emplace(value).first->second;
    server.id = value;
    current = &server;
  } else if (String::EqualI(tag, "serverpath")) {
    open(m_serverPaths);
  } else if (String::EqualI(tag, "timeslot")) {
    open(m_timeslots);
  } else if (String::EqualI(tag, "transport")) {
    open(m_transports);
  } else if (String::EqualI(tag, "parameter")) {
    open(m_parameters);
  } else {
    Report("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
  }
  return true;
}

// Joins base folder and id, then checks the result. Base "/srv/game" and id "a/b.pak" give
// "/srv/game/a/b.pak". The prefix is compared with its separator, so "/srv/game2/b.pak" would not
// count as inside. Fails when the base folder could not be made absolute.
bool ManifestInfo::MakeLocalPath(const char* id, Tarnwick::string& localPath) const {
  if (m_baseFolder.empty()) return false;
  Tarnwick::string joined = m_baseFolder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += id;
  localPath = AbsolutePath(joined.c_str());
  // The id has no ".." and no empty component, so this holds; it is checked
  // all the same.
  return !localPath.empty() && StartsWithI(localPath, m_baseFolder.back() == '/' ? m_baseFolder : m_baseFolder + "/");
}

bool ManifestInfo::IsOwnServer(const char* url, const ReadContext& context) const {
  const Tarnwick::string text(url ? url : "");
  return std::any_of(context.origin.begin(), context.origin.end(), [&](const Tarnwick::string& server) {
    if (server.empty() || !StartsWithI(text, server)) return false;
    // The match must end at a component boundary. A server "host/a" owns "host/a" and "host/a/x",
    // but not "host/ab".
    return server.back() == '/' || text.size() == server.size() || text[server.size()] == '/';
  });
}

bool ManifestInfo::Include(const char* tag, const char* value, ReadContext& context) {
  const bool partial = String::EqualI(tag, "manifest_partial");
  // The top text has depth 0, so its includes may reach depth 8 and a ninth level is refused.
  if (context.depth + 1 > kMaxNesting) {
    Report("ManifestInfo::ReadDirectFileFromBuffer - manifests nested too deep at %s", value);
    return false;
  }
  const Tarnwick::string key = partial ? "partial:" + Lowered(value) : Lowered(value);
  // The chain holds only the texts that lead to this one. Two neighbouring lines may therefore
  // include the same manifest; only a return to an ancestor is refused.
  if (std::find(context.chain.begin(), context.chain.end(), key) != context.chain.end()) {
    Report("ManifestInfo::ReadDirectFileFromBuffer - manifest includes itself: %s", value);
    return false;
  }
  // A manifest that came over HTTP reads no file of this machine and no URL
  // of another server; its partial manifests come from the servers it names.
  const bool remote = !context.origin.empty();
  // Uses the server items read so far, so a text that relies on its own servers must define them
  // before its manifest_partial line.
  if (partial && m_serverList->Empty()) CreateServerListFromItems();
  // For a downloaded text the check covers a full manifest, a partial one given as a URL, and a
  // partial one while no server is known. Each must then be a URL on an own server, which also
  // refuses a plain disk path. A partial path with servers known passes, as it is fetched from the
  // list.
  const bool needsOwnServer = remote && (!partial || IsHttpURL(value) || m_serverList->Empty());
  if (needsOwnServer && !(IsHttpURL(value) && IsOwnServer(value, context))) {
    Report("ManifestInfo::ReadDirectFileFromBuffer - a downloaded manifest may include only from its own servers: %s",
           value);
    return false;
  }

  ReadContext child;
  child.depth = context.depth + 1;
  child.chain = context.chain;
  child.chain.push_back(key);
  // Handing the origin down keeps the limits of a downloaded text in force for everything it
  // includes.
  child.origin = context.origin;
  if (!partial) return Read(value, child);
  // With no server known, the value is first tried as a complete URL. If that fails, the read
  // through the list decides the result.
  if (m_serverList->Empty() && ReadIndirect(value, child)) return true;
  return ReadIndirect(m_serverList, value, child);
}

// ---- Finalising -----------------------------------------------------------------------

bool ManifestInfo::FinalizeManifestItems() {
  // A bad item only clears this flag and the loops go on, so that one run reports all the faulty
  // items.
  bool valid = true;
  CreateServerListFromItems();
  for (auto& [id, transport] : m_transports) {
    // The test for a size above 0 stands first and keeps the modulo from dividing by zero. An
    // md5size of 65536 fits a splitsize of 262144 (four parts) but not 100000, which leaves 34464.
    // A splitsize of 0 is accepted.
    if (transport.md5Size <= 0 || (transport.splitSize > 0 && transport.splitSize % transport.md5Size != 0)) {
      Report("ManifestInfo::FinalizeManifestItems - transport needs an md5size above 0 that divides its splitsize: %s",
             id.c_str());
      valid = false;
    }
  }
  for (auto& [inode, file] : m_files) {
    // Files of size 0 stay unresolved: their path keeps the id and a missing server path or
    // transport is no error.
    if (file.size == 0) continue;
    if (file.size < 0) {
      Report("ManifestInfo::FinalizeManifestItems - negative size of %s", file.id.c_str());
      valid = false;
      continue;
    }
    if (!file.path.empty()) {
      const auto found = m_serverPaths.find(file.path);
      if (found == m_serverPaths.end()) {
        Report("ManifestInfo::FinalizeManifestItems - no server path for %s", file.id.c_str());
        valid = false;
      } else {
        // The id in `path` is overwritten by the path it stands for. A second run over the same
        // items would look that path up as an id, so finalising belongs once after each complete
        // read.
        file.path = found->second.path;
      }
    }
    file.transport = nullptr;
    if (!file.transportItemId.empty()) {
      const auto found = m_transports.find(file.transportItemId);
      if (found != m_transports.end()) {
        // Points at the map's own entry. A `std::map` does not move its entries, so the pointer
        // holds until that transport is erased.
        file.transport = &found->second;
      } else if (m_version > 1) {
        // Without a version line the version is 0, and a missing transport is then tolerated: the
        // file stays valid with a null transport.
        Report("ManifestInfo::FinalizeManifestItems - no transport for %s", file.id.c_str());
        valid = false;
      }
    }
  }
  for (auto& [id, server] : m_servers) {
    for (const Tarnwick::string& slot : server.timeslotIds) {
      const auto found = m_timeslots.find(slot);
      if (found == m_timeslots.end()) {
        Report("ManifestInfo::FinalizeManifestItems - no time slot %s", slot.c_str());
        valid = false;
      } else {
        server.InsertTimeslot(found->second);
      }
    }
  }
  return valid;
}

void ManifestInfo::CreateServerListFromItems() {
  for (auto& [id, server] : m_servers) {
    if (!server.location.empty()) m_serverList->Add(server.location.c_str());
  }
}

// ---- Writing ------------------------------------------------------------------------

bool ManifestInfo::WriteManifestFile(const char* path) {
  File::StreamRecord* record = nullptr;
  if (!File::Open(path, File::kOpenCreateTruncate | File::kOpenRead | File::kOpenWrite, record)) return false;
  Tarnwick::string text;
  char line[64];
  std::snprintf(line, sizeof line, "version=%d\r\n", static_cast<int>(m_version));
  text += line;
  // When read back, an item ends only at a tag it does not know. The order of the kinds therefore
  // matters: a kind written behind one that takes the same word as a field would be read as that
  // field.
  for (const auto& [id, item] : m_parameters) item.Export(text);
  for (const auto& [id, item] : m_timeslots) item.Export(text);
  for (const auto& [id, item] : m_transports) item.Export(text);
  for (const auto& [id, item] : m_servers) item.Export(text);
  for (const auto& [id, item] : m_serverPaths) item.Export(text);
  for (const auto& [inode, item] : m_files) item.Export(text);
  bool written = true;
  for (size_t done = 0; written && done < text.size();) {
    // Written in pieces of at most 1 MiB, each at its own offset: 2.5 MiB takes three writes. The
    // first failure ends the loop, and the record is closed in either case.
    const auto piece = static_cast<int32_t>(std::min<size_t>(text.size() - done, 1 << 20));
    written = File::Write(record, text.data() + done, static_cast<int64_t>(done), piece);
    done += static_cast<size_t>(piece);
  }
  File::Close(record);
  return written;
}

// ---- Lookups ------------------------------------------------------------------------

FileItem* ManifestInfo::FindFile(int32_t inode, bool enabled) {
  const auto found = m_files.find(inode);
  // The flag must match, so enabled and disabled files are told apart: an inode found by
  // `GetFileItem` is not found by `GetDisabledFileItem`, and the reverse.
  if (found == m_files.end() || found->second.enabled != enabled) return nullptr;
  return &found->second;
}

FileItem* ManifestInfo::GetFileItem(int32_t inode) { return FindFile(inode, true); }
FileItem* ManifestInfo::GetDisabledFileItem(int32_t inode) { return FindFile(inode, false); }

// Walks all files, since the map is keyed by inode and not by id. Disabled files are passed over
// and case is ignored.
FileItem* ManifestInfo::GetFileItemById(const char* id) {
  for (auto& [inode, file] : m_files) {
    if (file.enabled && String::EqualI(file.id.c_str(), id)) return &file;
  }
  return nullptr;
}

void ManifestInfo::EnableFileItem(int32_t inode, bool enable) {
  // Searches the map directly, because `FindFile` would see only one of the two states. An unknown
  // inode is ignored.
  if (auto found = m_files.find(inode); found != m_files.end()) found->second.enabled = enable;
}

// Pointers to this item handed out earlier by the lookups end with it.
void ManifestInfo::RemoveFileItem(int32_t inode) { m_files.erase(inode); }

void ManifestInfo::SetFileItem(int32_t inode, const FileItem& item) {
  FileItem& file = m_files[inode];
  file = item;
  // A transport with the same id as the file takes the place of the one copied from the given
  // item; otherwise the copied link stays.
  if (m_transports.count(file.id)) {
    file.transportItemId = file.id;
    file.transport = &m_transports[file.id];
  }
  if (m_serverPaths.count(file.id)) file.path = file.id;
}

void ManifestInfo::UpdateFileTransport(const char* name, const char* id) {
  // The name is a local path, turned into the same key that `OpenItem` uses. Only an enabled file
  // is changed. An unknown transport id is stored all the same, with a null transport.
  if (FileItem* file = GetFileItem(System_File::GetInode(name))) {
    file->transportItemId = id ? id : "";
    const auto found = m_transports.find(file->transportItemId);
    file->transport = found == m_transports.end() ? nullptr : &found->second;
  }
}

void ManifestInfo::UpdateFilePath(const char* name, const char* path) {
  // The path is stored as given, without a lookup among the server paths, and `GetRemotePath` uses
  // it as it stands.
  if (FileItem* file = GetFileItem(System_File::GetInode(name))) file->path = path ? path : "";
}

Manifests::TransportItem* ManifestInfo::GetTransportItem(int32_t inode) {
  FileItem* file = GetFileItem(inode);
  // Null has two meanings here: no enabled file under the inode, or a file without a transport.
  return file ? file->transport : nullptr;
}

Manifests::TransportItem* ManifestInfo::GetTransportItemById(const char* id) {
  const auto found = m_transports.find(id ? id : "");
  return found == m_transports.end() ? nullptr : &found->second;
}

Tarnwick::string ManifestInfo::GetParameter(const char* id) {
  // Uses `find`, so asking for an unknown parameter does not create it. The empty result looks the
  // same as a parameter with an empty value.
  const auto found = m_parameters.find(id ? id : "");
  return found == m_parameters.end() ? Tarnwick::string() : found->second.value;
}

void ManifestInfo::SetParameter(const char* id, const char* text) {
  Manifests::ParameterItem& item = m_parameters[id];
  item.id = id;
  item.value = text ? text : "";
}

void ManifestInfo::SetParameter(const char* id, int value) {
  // The longest value, "-2147483648", takes 11 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  SetParameter(id, text);
}

void ManifestInfo::SetServerItem(const char* id, const char* location) {
  // The server is replaced as a whole, so its chosen count, active flag, retry count and usage
  // slots go back to their defaults.
  m_servers.erase(id);
  ServerItem& server = m_servers.try_emplace(id).first->second;
  server.id = id;
  server.location = location ? location : "";
  if (!server.location.empty()) m_serverList->Add(server.location.c_str());
}

void ManifestInfo::SetServerPathItem(const char* id, const char* path) {
  Manifests::ServerPathItem& item = m_serverPaths[id];
  item.id = id;
  item.path = path ? path : "";
}

void ManifestInfo::SetTransportInfo(const char* id, int32_t md5Size, int32_t splitSize) {
  // Changes the entry in place, so files that already point at this transport see the new sizes.
  // The rule that md5Size divides splitSize is checked only in `FinalizeManifestItems`.
  Manifests::TransportItem& item = m_transports[id];
  item.id = id;
  item.md5Size = md5Size;
  item.splitSize = splitSize;
}

void ManifestInfo::FilterFileList(const std::vector<Tarnwick::string>& tags) {
  // Sets the flag of every file anew, so earlier calls of `EnableFileItem` are overridden.
  for (auto& [inode, file] : m_files) file.enabled = file.FilterOnTags(tags);
}

// ---- Servers -------------------------------------------------------------------------

Tarnwick::string ManifestInfo::GetRandomServerLocation(const std::vector<Tarnwick::string>& validServers) {
  struct Candidate {
    ServerItem* server;
    uint32_t weight;
  };
  std::vector<Candidate> candidates;
  // Taken once, so that all servers are weighed at the same moment even if a time slot changes
  // during the loop.
  const int64_t now = Manifests::TimeslotItem::GetAdjustedUtcTime();
  const auto consider = [&](ServerItem& server) {
    const int32_t usage = server.GetUsage(now);
    // A usage of 0, which an inactive server has, keeps a server out of the draw.
    if (usage > 0) candidates.push_back({&server, static_cast<uint32_t>(usage)});
  };
  if (validServers.empty()) {
    for (auto& [id, server] : m_servers) consider(server);
  } else {
    for (const Tarnwick::string& id : validServers) {
      // Unknown ids are skipped. An id listed twice is entered twice and so gets double weight.
      if (auto found = m_servers.find(id); found != m_servers.end()) consider(found->second);
    }
  }
  uint64_t total = 0;
  // Summed in 64 bits, since several 32-bit weights together could overflow.
  for (const Candidate& candidate : candidates) total += candidate.weight;
  if (total == 0) return {};
  const uint32_t draw = m_random->RandomGenerator(static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  uint64_t sum = 0;
  for (const Candidate& candidate : candidates) {
    sum += candidate.weight;
    // Each server owns a stretch of the range as long as its weight. With weights 100, 50 and 50
    // the total is 200; a draw of 120 passes the first (sum 100) and takes the second (sum 150).
    if (sum > draw) {
      candidate.server->chosenCount.fetch_add(1, std::memory_order_relaxed);
      return candidate.server->location;
    }
  }
  // Reached only when a replaced generator answers with a number outside its range.
  return {};
}

Tarnwick::string ManifestInfo::GetRemotePath(int32_t inode) {
  FileItem* file = GetFileItem(inode);
  if (!file) return {};
  // Every call draws anew, so two calls for one file can name different servers, and each raises a
  // chosen count. The parts are joined without a separator. When no server is available the result
  // is only path and name.
  return GetRandomServerLocation(file->validServers) + file->path + file->name;
}

ServerItem* ManifestInfo::ServerOfUrl(const char* url) {
  const Tarnwick::string text(url ? url : "");
  for (auto& [id, server] : m_servers) {
    // The first match in the order of the ids wins when the locations of several servers begin the
    // URL.
    if (!server.location.empty() && StartsWithI(text, server.location)) return &server;
  }
  return nullptr;
}

void ManifestInfo::DeactivateServer(const char* url, int32_t inode) {
  if (!GetFileItem(inode)) return;
  const Tarnwick::string text(url ? url : "");
  for (auto& [id, server] : m_servers) {
    // Goes through all matching servers, not just the first as `ServerOfUrl` does, since several
    // items may share a location. A server must allow it with canDeactivate of at least 1.
    if (!server.location.empty() && StartsWithI(text, server.location) && server.canDeactivate >= 1) {
      server.active.store(false);
    }
  }
}

int32_t ManifestInfo::GetServerItemMaxRetry(const char* url, int32_t inode) {
  constexpr int32_t kDefault = 10;
  // A manifest's retry count is outside input: kept within reason, so a
  // failing server is given up on in bounded time.
  constexpr int32_t kMost = 100;
  // Used when no enabled file or no server matches. It differs from the 5 that a server item has
  // when its manifest sets no count.
  if (!GetFileItem(inode)) return kDefault;
  const ServerItem* server = ServerOfUrl(url);
  if (!server) return kDefault;
  // A count of 0 or below becomes 1 and 5000 becomes 100, so there is at least one try.
  return std::clamp(server->maxRetry, 1, kMost);
}

// ---- Listings ----------------------------------------------------------------------

namespace {

// The folder made absolute, in universal form, with one trailing separator.
Tarnwick::string FolderPrefix(const char* folder) {
  Tarnwick::string prefix = AbsolutePath(folder);
  if (prefix.empty()) return prefix;
  // The root already ends in a separator, and a second one would match no local path.
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

FileManifest::FileItem Listed(const FileItem& file) {
  return FileManifest::FileItem{file.localPath, file.path + file.name, file.flags, file.size};
}

}  // namespace

bool ManifestInfo::IterateAll(FileManifest::IterateCallback callback, void* context) {
  for (auto& [inode, file] : m_files) {
    if (!file.enabled || file.size == 0) continue;
    // Also stored in the manifest's own item, not just in the copy that is passed on. It names no
    // server, as none has been drawn here.
    file.remotePath = file.path + file.name;
    // The callback ends the walk by answering false, which is also the result. It must not remove
    // files, since the loop stands on the map's entries.
    if (!callback(Listed(file), context)) return false;
  }
  return true;
}

std::vector<Tarnwick::string> ManifestInfo::GetFileList(const char* folder) {
  std::vector<Tarnwick::string> names;
  const Tarnwick::string prefix = FolderPrefix(folder);
  if (prefix.empty()) return names;
  for (const auto& [inode, file] : m_files) {
    if (!file.enabled || file.size <= 0 || !StartsWithI(file.localPath, prefix)) continue;
    const Tarnwick::string rest = file.localPath.substr(prefix.size());
    // Keeps only files directly in the folder. For "/base/a/" the file "/base/a/x.bin" gives
    // "x.bin", while "/base/a/b/y.bin" leaves "b/y.bin" and is skipped.
    if (!rest.empty() && rest.find('/') == Tarnwick::string::npos) names.push_back(rest);
  }
  return names;
}

std::vector<Tarnwick::string> ManifestInfo::GetDirList(const char* folder) {
  std::vector<Tarnwick::string> folders;
  const Tarnwick::string prefix = FolderPrefix(folder);
  if (prefix.empty()) return folders;
  for (const auto& [inode, file] : m_files) {
    // The size is not tested here, so a folder is listed even when it holds only files of size 0,
    // which `GetFileList` leaves out.
    if (!file.enabled || !StartsWithI(file.localPath, prefix)) continue;
    // The folder of the walked folder that leads to the file.
    const Tarnwick::string rest = file.localPath.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == Tarnwick::string::npos || slash == 0) continue;
    // The name keeps its separator: for "/base/a/" the file "/base/a/b/c/y.bin" gives "b/".
    // Several files below the same folder lead to one entry.
    Tarnwick::string name = rest.substr(0, slash + 1);
    if (std::find(folders.begin(), folders.end(), name) == folders.end()) folders.push_back(std::move(name));
  }
  return folders;
}

std::vector<FileManifest::FileItem> ManifestInfo::GetFileListInfo() {
  std::vector<FileManifest::FileItem> list;
  for (const auto& [inode, file] : m_files) {
    if (file.enabled && file.size != 0) list.push_back(Listed(file));
  }
  return list;
}

std::vector<Tarnwick::string> ManifestInfo::GetFileListWithPath() {
  std::vector<Tarnwick::string> list;
  for (const auto& [inode, file] : m_files) {
    if (file.enabled && file.size > 0) list.push_back(file.localPath);
  }
  return list;
}

Tarnwick::string ManifestInfo::GetBandwidthDataString() {
  char text[1024];
  StreamingX::Statistics::GetDownloadSpeedString(text, sizeof text);
  Tarnwick::string data(text);
  for (const auto& [id, server] : m_servers) {
    const uint32_t chosen = server.chosenCount.load(std::memory_order_relaxed);
    // Servers that were never drawn are left out.
    if (chosen == 0) continue;
    // Adds id, count and active flag behind the speed text, for example ",s1,12,1". The buffer can
    // be reused because its first content is already copied into `data`.
    std::snprintf(text, sizeof text, ",%s,%d,%d", id.c_str(), static_cast<int>(chosen),
                  server.active.load() ? 1 : 0);
    data += text;
  }
  return data;
}

const Tarnwick::string& ManifestInfo::GetMd5ListString() {
  // Built on demand and kept. `Parse` and `Clear` reset the flag, so the text is made again after
  // the list has changed.
  if (!m_md5ListTextMade) {
    m_md5ListText.clear();
    for (const Util::Digest<16>& digest : m_md5List) {
      if (!m_md5ListText.empty()) m_md5ListText += ';';
      char hex[33];
      // Each call writes two digits and a terminator that the next one overwrites. 16 bytes thus
      // fill 32 characters, and the last terminator takes the 33rd.
      for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest.bytes[i]);
      m_md5ListText += hex;
    }
    m_md5ListTextMade = true;
  }
  return m_md5ListText;
}

// ---- The process-wide listings ---------------------------------------------------------

namespace FileManifest {

// These functions go through `Get`, so a call before streaming has started builds an empty
// manifest and lists nothing.
bool IterateAll(IterateCallback callback, void* context) { return ManifestInfo::Get()->IterateAll(callback, context); }
std::vector<FileItem> GetFileListInfo() { return ManifestInfo::Get()->GetFileListInfo(); }
std::vector<Tarnwick::string> GetFileList(const char* folder) { return ManifestInfo::Get()->GetFileList(folder); }
std::vector<Tarnwick::string> GetFileListWithPath() { return ManifestInfo::Get()->GetFileListWithPath(); }
Tarnwick::string GetBandwidthDataString() { return ManifestInfo::Get()->GetBandwidthDataString(); }
std::vector<Tarnwick::string> GetDirList(const char* folder) { return ManifestInfo::Get()->GetDirList(folder); }
// Returns a copy, while the method gives a reference into the instance, so the text stays valid
// after `Shutdown`.
Tarnwick::string GetManifestMd5String() { return ManifestInfo::Get()->GetMd5ListString(); }

}  // namespace FileManifest

}  // namespace Tarnwick::Streaming
