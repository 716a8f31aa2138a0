// The download thread and the process-wide curl state.
//
// Everything here is made once and deliberately never destroyed: the thread
// runs until the process ends and may still be inside curl while static
// destructors run, so nothing it touches may be a static with a destructor.
#include "Packages/URL/Downloader.h"
#include "Tarnwick/StdMutex.h"

#include <deque>
#include <map>
#include <pthread.h>
#include <string>
#include <thread>

namespace System_URL {
namespace {

// Each curl lock kind gets its own mutex. Curl takes one in a call and
// gives it back in another, which the analysis cannot follow.
Tarnwick::Lock::StdMutex* ShareLocks() {
  static auto* locks = new Tarnwick::Lock::StdMutex[CURL_LOCK_DATA_LAST];
  return locks;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) TW_NO_THREAD_SAFETY_ANALYSIS {
  ShareLocks()[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void*) TW_NO_THREAD_SAFETY_ANALYSIS { ShareLocks()[data].unlock(); }

CURLSH* g_cookieShare = nullptr;

}  // namespace

struct Downloader::State {
  // The transfers to one origin: how many run, and those waiting in order.
  struct Origin {
    int running = 0;
    std::deque<Transfer*> waiting;
  };

  CURLM* multi = nullptr;
  Tarnwick::Lock::StdMutex mutex;
  std::deque<Transfer*> incoming TW_GUARDED_BY(mutex);  // handed over, not yet seen by the thread
  // Download-thread only from here on.
  std::map<std::string, Origin> origins;
  std::map<Transfer*, std::string> originOf;

  void Run();
  void TakeIncoming();
  void Start(Transfer* transfer, Origin& origin);
  void Started(Transfer* transfer);
  void Done(Transfer* transfer);
};

CURLSH* CookieShare() { return g_cookieShare; }

Downloader& Downloader::Get() {
  static Downloader* downloader = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_cookieShare = curl_share_init();
    curl_share_setopt(g_cookieShare, CURLSHOPT_LOCKFUNC, &LockShare);
    curl_share_setopt(g_cookieShare, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
    curl_share_setopt(g_cookieShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    auto* state = new State;
    state->multi = curl_multi_init();
    std::thread([state] {
      pthread_setname_np(pthread_self(), "URL Download");
      state->Run();
    }).detach();
    return new Downloader(state);
  }();
  return *downloader;
}

void Downloader::Submit(std::unique_ptr<Transfer> transfer) {
  {
    Tarnwick::Lock::StdGuard guard(state_->mutex);
    state_->incoming.push_back(transfer.release());
  }
  curl_multi_wakeup(state_->multi);
}

void Downloader::State::Run() {
  for (;;) {
    TakeIncoming();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode result = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi, handle);
      if (transfer->Finish(result) == Transfer::Next::Again) {
        Started(transfer);
      } else {
        Done(transfer);
      }
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

void Downloader::State::TakeIncoming() {
  std::deque<Transfer*> fresh;
  {
    Tarnwick::Lock::StdGuard guard(mutex);
    fresh.swap(incoming);
  }
  for (Transfer* transfer : fresh) {
    if (!transfer->IsHTTP()) {
      transfer->FinishNotHTTP();
      delete transfer;
      continue;
    }
    const std::string key = transfer->GetRequest().parts.Origin();
    Origin& origin = origins[key];
    originOf[transfer] = key;
    if (origin.running < kConnectionsPerHost) {
      Start(transfer, origin);
    } else {
      origin.waiting.push_back(transfer);
    }
  }
}

void Downloader::State::Start(Transfer* transfer, Origin& origin) {
  ++origin.running;
  Started(transfer);
}

// Puts a prepared transfer (or the next hop of one) on the multi handle.
void Downloader::State::Started(Transfer* transfer) {
  if (curl_multi_add_handle(multi, transfer->Handle()) == CURLM_OK) return;
  transfer->Finish(CURLE_OUT_OF_MEMORY);
  Done(transfer);
}

// Frees a finished transfer's place and lets the next one of its origin run.
void Downloader::State::Done(Transfer* transfer) {
  const auto found = originOf.find(transfer);
  const std::string key = found->second;
  originOf.erase(found);
  delete transfer;
  Origin& origin = origins[key];
  --origin.running;
  if (!origin.waiting.empty()) {
    Transfer* next = origin.waiting.front();
    origin.waiting.pop_front();
    Start(next, origin);
  } else if (origin.running == 0) {
    origins.erase(key);
  }
}

}  // namespace System_URL
