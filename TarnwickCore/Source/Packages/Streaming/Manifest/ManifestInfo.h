// Tarnwick::Streaming::ManifestInfo — the streaming manifest: which files
// exist remotely, where their bytes come from and how they are laid out.
//
// The manifest text is lines of "tag=value" (the tag before the first "=",
// the value after the last one, both trimmed of blanks). An item-opening tag
// ("file", "server", "serverpath", "timeslot", "transport", "parameter")
// starts an item under the value as its id; the lines after it set the
// item's fields until a tag the item does not know opens the next one.
// "version" sets the manifest's version (1 is refused), "manifest" reads
// another manifest (a file, or an "http://" URL) and "manifest_partial"
// fetches one by path from the manifest's servers; their items merge into
// the same maps. After the top-level text, `FinalizeManifestItems` resolves
// the files' server paths and transports and the servers' time slots.
//
// A manifest is outside input: a file id must be a relative path without
// "." or ".." or empty components, so that its local path stays inside the
// base folder; a manifest read over HTTP includes further manifests only
// from the servers it came from; nesting is at most 8 deep and never
// cyclic; each download attempt has a capped time-out and the whole read a
// total time budget; a downloaded text is at most `kMaxManifestBytes`.
//
// One process-wide instance (`Get`) exists while streaming runs. It is
// filled on the thread that starts streaming and afterwards only read,
// except for the servers' chosen counts and active flags, which are atomic.
// Failures push records with category 20 (21 for an HTTP status) onto the
// calling thread's error stack and answer false.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/URL.h"
#include "Tarnwick/Util/Digest.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace System_Streaming {

// The download of a manifest text: collects the body, completes an event,
// and stops at the read's deadline or when asked to.
class HttpCallback final : public Tarnwick::URL::DownloadCallback {
 public:
  HttpCallback();
  ~HttpCallback() override;
  HttpCallback(const HttpCallback&) = delete;
  HttpCallback& operator=(const HttpCallback&) = delete;

  bool WantData() override { return true; }
  uint32_t GetTimeout() override { return timeoutMs; }
  // True once the stop flag is set or the read's deadline has passed.
  bool Stop() override;
  // Not blocking, so that `Stop` is asked after every block.
  bool ShouldBlock() override { return false; }
  void WaitForever() override;
  bool ReceivedData(const void* data, int64_t length) override;
  void Completed(Status status) override;
  virtual void SetTimeOutValue(uint32_t milliseconds) { timeoutMs = milliseconds; }

  // Empties the text and clears count and status; the time-out back to 60 s.
  void Reset();
  // Reads from now on must end within the budget; `EndBudget` lifts it.
  void StartBudget(uint32_t milliseconds);
  void EndBudget();
  bool HasBudget() const { return deadlineMs.load() != 0; }
  // Milliseconds left of the budget (UINT32_MAX without one).
  uint32_t BudgetLeft() const;

  Tarnwick::string received;
  int32_t receivedCount = 0;
  std::atomic<int32_t> status{0};
  uint32_t timeoutMs = 60000;
  Tarnwick::Lock::Event completed;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> deadlineMs{0};  // the millisecond clock when the read must end; 0: none
  std::atomic<bool> pastDeadline{false};
};

}  // namespace System_Streaming

namespace Tarnwick::Streaming {

namespace Manifests {

// The base of every item.
class ManifestItem {
 public:
  virtual ~ManifestItem() = default;
  // Takes a field line; false when the item does not know the tag.
  virtual bool HandleTag(const char* tag, const char* value);
  // The item's text as a manifest holds it (the base has none); `Export`
  // into a buffer cuts it to the size.
  virtual void Export(Tarnwick::string& out) const;
  void Export(char* buffer, unsigned long size) const;

  Tarnwick::string id;
};

class TransportItem;

class FileItem final : public ManifestItem {
 public:
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;
  // Enabled when every tag of the file is among the given ones.
  bool FilterOnTags(const std::vector<Tarnwick::string>& tags) const;
  int32_t GetItemVersion() const { return fileVersion; }
  void SetItemVersion(int32_t version) { fileVersion = version; }

  Tarnwick::string name;
  Tarnwick::string path;        // the server path id, then that item's path
  Tarnwick::string pathId;      // the server path id as read
  Tarnwick::string localPath;   // base folder + id, absolute, forward slashes
  Tarnwick::string remotePath;  // path + name, made when files are listed
  Tarnwick::string transportItemId;
  int64_t size = 0;
  TransportItem* transport = nullptr;
  int32_t flags = 0;
  bool enabled = true;
  int32_t fileVersion = 0;
  int32_t priority = -1;
  std::vector<Tarnwick::string> validServers;
  std::vector<Tarnwick::string> tags;
};

class TimeslotItem;

class ServerItem final : public ManifestItem {
 public:
  struct UsageSlot {
    int64_t start;  // library time of the hour and minute on 2000-01-01
    int32_t usage;
  };

  ServerItem() = default;
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;
  void InsertTimeslot(const TimeslotItem& slot);
  void InsertUsageSlot(UsageSlot slot, int64_t end);
  // The usage of the last slot that starts at or before the time; 0 when the
  // server is inactive or none does.
  int32_t GetUsage(int64_t time) const;

  Tarnwick::string location;
  std::vector<Tarnwick::string> timeslotIds;
  std::vector<UsageSlot> usageSlots{{0, 100}};
  std::atomic<uint32_t> chosenCount{0};
  int32_t canDeactivate = 0;
  int32_t maxRetry = 5;
  std::atomic<bool> active{true};
};

class ServerPathItem final : public ManifestItem {
 public:
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;

  Tarnwick::string path;
};

class ParameterItem final : public ManifestItem {
 public:
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;

  Tarnwick::string value;
};

class TransportItem final : public ManifestItem {
 public:
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;

  int32_t md5Size = 0;
  int32_t splitSize = 0;
};

class TimeslotItem final : public ManifestItem {
 public:
  bool HandleTag(const char* tag, const char* value) override;
  void Export(Tarnwick::string& out) const override;
  // "%d:%d" (hours and minutes) as library time on 2000-01-01; 0 otherwise.
  static int64_t ParseTimestamp(const char* text);
  // The current UTC hour, minute and second on 2000-01-01.
  static int64_t GetAdjustedUtcTime();

  int64_t start = 0;
  int64_t end = 0;
  int32_t usage = 0;
};

// What a transport read of one file needs.
struct TransportInfo {
  TransportInfo(TransportItem* transport, const char* url, const char* relativePath, int32_t maxRetries,
                URL::ServerList* serverList);
  ~TransportInfo();
  TransportInfo(const TransportInfo&) = delete;
  TransportInfo& operator=(const TransportInfo&) = delete;

  TransportItem* transport;
  Tarnwick::string url;           // server location + path + name
  Tarnwick::string relativePath;  // path + name
  int32_t maxRetries;
  URL::ServerList* serverList;  // one reference
};

}  // namespace Manifests

namespace FileManifest {

// What listings hand out.
struct FileItem {
  Tarnwick::string localPath;
  Tarnwick::string remotePath;
  int32_t flags;
  int64_t size;
};

using IterateCallback = bool (*)(const FileItem& item, void* context);
bool IterateAll(IterateCallback callback, void* context);
std::vector<FileItem> GetFileListInfo();
std::vector<Tarnwick::string> GetFileList(const char* folder);
std::vector<Tarnwick::string> GetFileListWithPath();
Tarnwick::string GetBandwidthDataString();
std::vector<Tarnwick::string> GetDirList(const char* folder);
Tarnwick::string GetManifestMd5String();

}  // namespace FileManifest

// The process random number (`rand`) modulo n, seeded once when the manifest
// is built.
class ManifestRandomNumberGenerator {
 public:
  virtual ~ManifestRandomNumberGenerator() = default;
  virtual uint32_t RandomGenerator(uint32_t n);
};

class ManifestInfo {
 public:
  // The most bytes a downloaded manifest text may have.
  static constexpr int64_t kMaxManifestBytes = int64_t{64} << 20;
  // Manifests read inside manifests, at most this deep.
  static constexpr int kMaxNesting = 8;
  // The longest time-out of one download attempt (after doublings), and the
  // time budget of a whole manifest read. Settable for tests.
  static std::atomic<uint32_t> s_attemptTimeoutCapMs;  // 120,000
  static std::atomic<uint32_t> s_readBudgetMs;         // 600,000

  // The process-wide instance, built on first use.
  static ManifestInfo* Get();
  // Destroys the instance; the next `Get` builds a new one.
  static void Shutdown();

  ManifestInfo();
  ~ManifestInfo();
  ManifestInfo(const ManifestInfo&) = delete;
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  // Reads and finalises the manifest (null: an empty one); with a cached
  // path, writes it there, or reads the cached copy when it fails.
  bool Initialize(const char* manifestPath, const char* baseDir, const char* cachedPath);
  // Empties every map and the digests, version 0; the server list stays.
  void Clear();

  bool ReadManifestFile(const char* path);
  bool ReadIndirectFile(const char* url);
  bool ReadIndirectFile(URL::ServerList* list, const char* path);
  bool ReadDirectFile(const char* path);
  bool ReadDirectFileFromBuffer(const char* buffer, size_t size);
  bool FinalizeManifestItems();
  bool WriteManifestFile(const char* path);

  // Lookups (by the inode id of a file's local path).
  Manifests::FileItem* GetFileItem(int32_t inode);
  Manifests::FileItem* GetDisabledFileItem(int32_t inode);
  Manifests::FileItem* GetFileItemById(const char* id);
  void EnableFileItem(int32_t inode, bool enable);
  void RemoveFileItem(int32_t inode);
  void SetFileItem(int32_t inode, const Manifests::FileItem& item);
  void UpdateFileTransport(const char* name, const char* id);
  void UpdateFilePath(const char* name, const char* path);
  Manifests::TransportItem* GetTransportItem(int32_t inode);
  Manifests::TransportItem* GetTransportItemById(const char* id);
  Tarnwick::string GetParameter(const char* id);
  void SetParameter(const char* id, const char* text);
  void SetParameter(const char* id, int value);
  void SetServerItem(const char* id, const char* location);
  void SetServerPathItem(const char* id, const char* path);
  void SetTransportInfo(const char* id, int32_t md5Size, int32_t splitSize);
  void FilterFileList(const std::vector<Tarnwick::string>& tags);

  // Servers.
  Tarnwick::string GetRemotePath(int32_t inode);
  Tarnwick::string GetRandomServerLocation(const std::vector<Tarnwick::string>& validServers);
  void DeactivateServer(const char* url, int32_t inode);
  int32_t GetServerItemMaxRetry(const char* url, int32_t inode);
  void CreateServerListFromItems();

  // Listings.
  bool IterateAll(FileManifest::IterateCallback callback, void* context);
  std::vector<Tarnwick::string> GetFileList(const char* folder);
  std::vector<Tarnwick::string> GetDirList(const char* folder);
  std::vector<FileManifest::FileItem> GetFileListInfo();
  std::vector<Tarnwick::string> GetFileListWithPath();
  Tarnwick::string GetBandwidthDataString();
  const Tarnwick::string& GetMd5ListString();
  // Stops manifest downloads (also those to come).
  void DisableReadIndirectFile();

  int32_t Version() const { return m_version; }
  bool IsCachedVersion() const { return m_cachedVersion; }
  URL::ServerList* ServerList() const { return m_serverList; }
  const Tarnwick::string& BaseFolder() const { return m_baseFolder; }
  const std::vector<Util::Digest<16>>& Md5List() const { return m_md5List; }
  size_t FileCount() const { return m_files.size(); }
  const std::map<Tarnwick::string, Manifests::ServerItem>& Servers() const { return m_servers; }
  void SetRandomGenerator(ManifestRandomNumberGenerator* generator);

  // The MD5 check of a downloaded manifest: the 32 hexadecimal digits after
  // the last "-" of the path's last component; a name without them is
  // accepted with a warning.
  static bool ValidateMD5(const char* path, const void* data, size_t size);
  // The MD5 of bytes of any count.
  static Util::Digest<16> DigestOf(const void* data, size_t size);

 private:
  // Where a text being read came from: the include chain (for cycles) and,
  // for a text fetched over HTTP, the servers it came from.
  struct ReadContext {
    int depth = 0;
    std::vector<Tarnwick::string> chain;
    std::vector<Tarnwick::string> origin;  // empty: read from disk
  };

  bool Read(const char* path, ReadContext& context);
  bool ReadIndirect(const char* url, ReadContext& context);
  bool ReadIndirect(URL::ServerList* list, const char* path, ReadContext& context);
  bool ReadDirect(const char* path, ReadContext& context);
  bool Parse(const char* buffer, size_t size, ReadContext& context);
  bool Include(const char* tag, const char* value, ReadContext& context);
  bool OpenItem(const char* tag, const char* value, Manifests::ManifestItem*& current);
  bool MakeLocalPath(const char* id, Tarnwick::string& localPath) const;
  bool IsOwnServer(const char* url, const ReadContext& context) const;
  Manifests::FileItem* FindFile(int32_t inode, bool enabled);
  Manifests::ServerItem* ServerOfUrl(const char* url);

  int32_t m_version = 0;
  std::map<Tarnwick::string, Manifests::ServerItem> m_servers;
  std::map<Tarnwick::string, Manifests::TimeslotItem> m_timeslots;
  std::map<Tarnwick::string, Manifests::ServerPathItem> m_serverPaths;
  std::map<Tarnwick::string, Manifests::ParameterItem> m_parameters;
  std::map<Tarnwick::string, Manifests::TransportItem> m_transports;
  std::map<int32_t, Manifests::FileItem> m_files;
  std::vector<Util::Digest<16>> m_md5List;
  Tarnwick::string m_md5ListText;
  bool m_md5ListTextMade = false;
  bool m_cachedVersion = false;
  URL::ServerList* m_serverList;
  Tarnwick::string m_baseFolder;
  ManifestRandomNumberGenerator* m_random;
  System_Streaming::HttpCallback* m_download;
};

}  // namespace Tarnwick::Streaming
