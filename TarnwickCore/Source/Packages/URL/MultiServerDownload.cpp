// The multi-server `DownloadURL`: rank the list, start on the best server,
// and move on while servers stay silent or cannot be reached.
//
// The loop runs on the caller's thread. It walks a copy of the ranked
// entries taken under the list's lock: other downloads on the same list sort
// it meanwhile, and the statistics it adds are found again by URL under the
// lock.
#include "Packages/URL/MultiServer.h"

namespace Tarnwick::URL {
namespace {

// Holds a reference on a list for the scope.
class ListReference {
 public:
  explicit ListReference(ServerList* list) : list_(list) { Lock::Atomic::Increment(&list_->count); }
  ~ListReference() { list_->Release(); }
  ListReference(const ListReference&) = delete;
  ListReference& operator=(const ListReference&) = delete;

 private:
  ServerList* list_;
};

// An attempt as the loop sees it: the callback, and whether its download
// was handed over.
struct Attempt {
  MultiServerCallback* callback = nullptr;
  size_t index = 0;
  bool started = false;
};

bool IsAbsoluteURL(const char* path) {
  return String::EqualI(path, "http://", 7) || String::EqualI(path, "https://", 8);
}

// Adds to one statistic of an entry, if it is still in the list.
void Count(ServerList& list, const Tarnwick::string& url, double ServerList::Rank::*field) {
  Lock::ScopedMutex lock(list.mutex);
  auto entry = list.Find(url.c_str());
  if (entry != list.entries.end()) entry->second.*field += 1.0;
}

// One server of the ranked copy: its URL and the "Host" its requests name.
using Server = std::pair<Tarnwick::string, Tarnwick::string>;

Attempt Start(ServerList& list, const std::vector<Server>& servers, size_t index, const char* path,
              DownloadCallback* caller, size_t maxUrl, std::set<Tarnwick::string>* tried) {
  const Server& server = servers[index];
  Attempt attempt;
  attempt.index = index;
  attempt.callback = new MultiServerCallback(caller, server.first, server.second, &list, index + 1 == servers.size());
  Count(list, server.first, &ServerList::Rank::attempts);
  if (tried) tried->insert(server.first);
  std::vector<char> url(maxUrl + 1);
  String::JoinPath(url.data(), url.size(), server.first.c_str(), path);
  attempt.started = DownloadURL(url.data(), attempt.callback);
  if (!attempt.started) attempt.callback->RemoveRef();  // the download's reference
  return attempt;
}

bool Download(ServerList* list, const char* path, DownloadCallback* callback, std::set<Tarnwick::string>* tried,
              uint32_t timeoutMs) {
  if (!list || list->Empty() || !path || IsAbsoluteURL(path)) return DownloadURL(path, callback);
  if (!callback) return false;
  ListReference hold(list);
  list->Sort();
  std::vector<Server> servers;
  {
    Lock::ScopedMutex lock(list->mutex);
    list->UpdateConnectionExpiration(timeoutMs);
    for (const ServerList::Entry& entry : list->entries) servers.emplace_back(entry.first, entry.second.host);
  }

  const size_t count = servers.size();
  size_t first = 0;
  if (tried) {
    while (first < count && tried->count(servers[first].first)) ++first;
    if (first == count) first = 0;
  }
  const size_t maxUrl = tried ? 4999 : 1024;

  Attempt current = Start(*list, servers, first, path, callback, maxUrl, tried);
  for (size_t next = first + 1; next < count; ++next) {
    // A download that could not be started gives no sign to wait for.
    if (current.started) {
      if (current.callback->WaitForConnection(timeoutMs) || !current.callback->Abandon()) {
        if (!current.callback->FailedFast()) break;  // alive: this server carries the download
      } else {
        Count(*list, servers[current.index].first, &ServerList::Rank::timeouts);
      }
    }
    current.callback->RemoveRef();  // the loop's reference
    current = Start(*list, servers, next, path, callback, maxUrl, tried);
  }

  bool result = current.started;
  if (current.started && current.callback->CallbackShouldBlock()) {
    current.callback->WaitForever();
    result = current.callback->WaitFinished() == DownloadCallback::Success;
  }
  current.callback->RemoveRef();
  return result;
}

}  // namespace

bool DownloadURL(ServerList* list, const char* path, DownloadCallback* callback, uint32_t timeoutMs) {
  return Download(list, path, callback, nullptr, timeoutMs);
}

bool DownloadURL(ServerList* list, const char* path, DownloadCallback* callback, std::set<Tarnwick::string>& tried,
                 uint32_t timeoutMs) {
  return Download(list, path, callback, &tried, timeoutMs);
}

}  // namespace Tarnwick::URL
