// Tarnwick::URL — HTTP downloads, mirror-server lists and opening URLs.
//
// Downloads. A caller describes one request and receives its response
// through an object derived from `DownloadCallback`, then hands it with the
// URL to `DownloadURL`. The callback is owned by the caller and must live
// until `Completed` has been delivered (and, for a blocking download, until
// `DownloadURL` has returned); the library holds only a plain pointer to it.
//
// Order of the calls a callback receives: first its request getters, on the
// thread that calls `DownloadURL`; then, once the final response has arrived
// (redirects are followed and not reported), `GetHTTPStatusCode`; for a 2xx
// status `ConnectedOK` and, per response header in arrival order,
// `GetLastModified` ("Last-Modified"), `GetContentLength`
// ("Content-Length") and `GetContentRange` ("Content-Range"); then the body through `ReceivedData`; and at the very
// end exactly one `Completed`, after which nothing of that download reaches
// the callback again.
//
// Threads. A blocking download (`ShouldBlock` true) runs wholly on the
// calling thread and hands the body over in one `ReceivedData` call. Every
// non-blocking download runs on the one download thread of the process,
// created on the first `DownloadURL` call; its notifications arrive there,
// one at a time, block by block, and `Stop` is asked after each block. A
// callback must not block in them, or every other download stalls.
//
// Limits that hold for every request: `GetTimeout` is an idle limit (the
// download fails when nothing moves for that long, however long it runs in
// all); at most 10 redirects are followed, never from https to http nor to a
// scheme other than those two, and a redirect to another host (or port)
// drops the "Authorization", "Cookie" and "Host" headers (a redirect that is
// refused ends the download with the redirect's own status). Header texts
// with a line break make the request unbuildable. Cookies that servers set
// are kept in memory for the process and sent back unless `NoCookies`.
// Requests follow the proxy settings of the environment ("http_proxy",
// "https_proxy", "no_proxy") unless `BypassProxy`.
//
// Server lists. A `ServerList` holds mirror servers of one file with
// statistics on each; the multi-server `DownloadURL` ranks them, starts on
// the best and moves on whenever a server gives no sign of life within the
// per-server time-out or fails before answering (host not found, no
// connection). Each attempt's notifications reach the caller only while the
// attempt carries the download: an attempt that was given up on can never
// deliver another call.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/SimpleMovingAverage.h"
#include "Tarnwick/String.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Tarnwick::URL {

// Header name to value, in the map's order.
using HeaderMap = std::map<Tarnwick::string, Tarnwick::string>;

// What one download asks for and where its response goes. Every operation
// has the default shown except the two pure ones.
class DownloadCallback {
 public:
  enum Status : int32_t {
    Success = 0,       // ended, and every `ReceivedData` returned true
    Failed = 1,        // nothing more specific: not HTTP, another status, ...
    TimedOut = 2,      // nothing moved for `GetTimeout` milliseconds
    NotFound = 3,      // HTTP 404
    NotModified = 4,   // HTTP 304
    Aborted = 5,       // `ReceivedData` returned false
    Forbidden = 6,     // HTTP 403
    LookupFailed = 7,  // the host name did not resolve
    NoConnection = 8,  // no connection, or the connection was lost; in a
                       // blocking download, every transport failure
    Stopped = 9,       // `Stop` returned true after a block of data
    BadRequest = 10,   // HTTP 400
  };

  using ByteRange = std::pair<int64_t, int64_t>;     // first, last; inclusive
  using Cookie = std::pair<const char*, const char*>;  // name, value

  virtual ~DownloadCallback() = default;

  // Sent verbatim as "If-Modified-Since" when not null.
  virtual const char* WantIfModifiedSince() { return nullptr; }
  // False asks for the headers only ("HEAD", see `GetVerb`).
  virtual bool WantData() { return true; }
  // The "Last-Modified" header of a 2xx response.
  virtual void GetLastModified(const char* /*value*/) {}
  // The "Content-Length" header of a 2xx response, as a 64-bit number.
  virtual void GetContentLength(int64_t /*length*/) {}
  // The "Content-Range" header of a 2xx response: the first and last byte
  // sent and the resource's whole length (-1 for "*"). All three are -1 when
  // the value is not "bytes FIRST-LAST/LENGTH" with FIRST <= LAST.
  virtual void GetContentRange(int64_t /*first*/, int64_t /*last*/, int64_t /*length*/) {}
  // The response has a 2xx status.
  virtual void ConnectedOK() {}
  // The status of the final response; -1 when the URL is not HTTP.
  virtual void GetHTTPStatusCode(int32_t /*code*/) {}
  // The idle limit in milliseconds; 0 means the default.
  virtual uint32_t GetTimeout() { return 60000; }
  // (-1, -1): the whole resource; otherwise sent as "Range: bytes=F-L".
  // A first byte after the last makes the request unbuildable.
  virtual ByteRange GetByteRange() { return {-1, -1}; }
  // Sent verbatim as "Authorization" when not null and not empty.
  virtual const char* GetAuthorizationKey() { return nullptr; }
  // Extra headers, set last: each replaces a header of the same name
  // (compared without regard to case).
  virtual const HeaderMap* GetCustomHeaders() { return nullptr; }
  // Asked after each block of a non-blocking download; true ends it.
  virtual bool Stop() { return false; }
  virtual bool ShouldBlock() { return false; }
  // Called after `Completed` of a blocking download, before `DownloadURL`
  // returns; callers use it to wait for their own completion signal.
  virtual void WaitForever() {}
  // With verb "POST" or "PUT", the body is this text followed by CR LF.
  virtual const char* GetPostData() { return nullptr; }
  // "Content-type" of a body; "text/html" when null.
  virtual const char* GetPostContentType() { return nullptr; }
  // "POST" when there is post data, else "GET" when `WantData`, else "HEAD".
  virtual const char* GetVerb();
  // True sends the request directly even when a proxy is configured.
  virtual bool BypassProxy() { return false; }
  // "User-Agent" when not null.
  virtual const char* GetUserAgent() { return "Tarnwick Web Client"; }
  // Sent as "Cookie: name=value" when both are not null.
  virtual Cookie GetCookie() { return {nullptr, nullptr}; }
  // True neither sends stored cookies nor stores received ones.
  virtual bool NoCookies() { return false; }
  // A block of the body (a blocking download: the whole body, also when it is
  // empty). False refuses it and ends the download with `Aborted`.
  virtual bool ReceivedData(const void* data, int64_t length) = 0;
  // The end of the download, exactly once.
  virtual void Completed(Status status) = 0;
};

// Downloads the URL as the callback describes. Blocking (as `ShouldBlock`
// says): true if and only if `Completed(Success)` was delivered. Not
// blocking: true if and only if the request was handed to the download
// thread; the outcome comes through `Completed`. False without any call of
// `Completed` when the request cannot be built: the text is not a URL, the
// byte range is reversed, a header text holds a line break.
bool DownloadURL(const char* url, DownloadCallback* callback);

// Opens the URL with the desktop's default handler (the text unchanged);
// true when the handler accepted it.
bool LaunchURL(const char* url);

// Keeps downloads from being cached. Responses are never cached by this
// library, so there is nothing to switch off; calls after the first do
// nothing.
void DisableCache();

// ---- Server lists -------------------------------------------------------

// A counted, mutex-guarded list of mirror servers of one file, ordered by a
// randomised rank. Created with a count of 0: holders `Lock::Atomic::
// Increment(&count)` and `Release()`. The entries and statistics are guarded
// by `mutex`; several downloads may run on one list at once.
class ServerList : public Tarnwick::Lock::RefCounted {
 public:
  // How one server has behaved.
  struct Rank {
    // Nanoseconds from the start of an attempt to a 2xx answer.
    SimpleMovingAverage<double> connectionTime{20};
    // Bytes per second of completed transfers.
    SimpleMovingAverage<double> transferRate{20};
    double failures = 0;           // attempts that ended in a failing status
    double attempts = 0;           // attempts started
    double timeouts = 0;           // attempts with no sign within the time-out
    double maxConnectionTime = 0;  // largest connection-time average seen
    double maxRate = 0;            // largest transfer-rate average seen
    int32_t randomWeight = 100;    // redrawn by every sort
    // The "Host" to send when the entry's URL names an address; empty
    // otherwise.
    Tarnwick::string host;
  };
  using Entry = std::pair<Tarnwick::string, Rank>;
  using Entries = std::vector<Entry>;

  ServerList();
  ~ServerList() override;

  // Adds the server URL, and for an "http://" URL whose host resolves, one
  // entry per IPv4 address (host replaced by the address, port kept) before
  // it; URLs already present are not added again.
  void Add(const char* url);
  // Draws a new random weight (0 to 99) per entry and orders the entries by
  // weight × rank, highest first. Does nothing when the lock is taken.
  void Sort();
  // The entry with exactly that URL, or `entries.end()`. Callers hold the lock.
  Entries::iterator Find(const char* url);
  // The text after the first occurrence in `text` of the first entry URL
  // that occurs there; `text` itself when none does.
  const char* FindArticle(const char* text);
  // Removes every entry and resets the best rate; the expiration stays.
  void Clear();
  bool Empty();
  void Lock() TW_ACQUIRE(mutex) { Tarnwick::Lock::MutexEnter(mutex); }
  void Unlock() TW_RELEASE(mutex) { Tarnwick::Lock::MutexLeave(mutex); }
  void UpdateMaxRate(double rate);
  void UpdateConnectionExpiration(double milliseconds) { connectionExpiration = milliseconds; }

  Entries entries;
  Tarnwick::Lock::Mutex mutex;
  double bestRate = 0;                // largest transfer-rate average of any entry
  double connectionExpiration = 1000;  // ms: the latest per-server time-out
};

// The rank of a server, from the list's best rate and expiration.
struct Ranker {
  double bestRate;
  double connectionExpiration;

  // 146.41 for a server never tried; otherwise
  // (1.1 − c) × 100 × (1.1 − failures ÷ attempts) × (1.1 − time-outs ÷ attempts)
  // × rate factor, where c is the connection-time average over the
  // expiration (at most 1.0) and the rate factor 1.1 without a rate, 0.1
  // without a best rate, else rate ÷ best rate + 0.1.
  static double ComputeRank(double bestRate, double expirationMs, const ServerList::Rank& rank);

  // Whether a goes before b: weight × rank of a is the larger.
  bool operator()(const ServerList::Entry& a, const ServerList::Entry& b) const;
};

// Downloads `path` from the list's servers (see the top of this file). A
// path that is itself an "http://" or "https://" URL, a null or empty list
// is a plain `DownloadURL` of the path. `timeoutMs` is the per-server wait
// for a sign of life. Blocking callback: true if and only if
// `Completed(Success)` was delivered. Not blocking: true when the last
// attempt was handed to the download thread.
bool DownloadURL(ServerList* list, const char* path, DownloadCallback* callback, uint32_t timeoutMs);
// The same, starting on the first server (in ranked order) that is not in
// `tried`, and adding every server tried to it.
bool DownloadURL(ServerList* list, const char* path, DownloadCallback* callback, std::set<Tarnwick::string>& tried,
                 uint32_t timeoutMs);

// Splits a URL at its last "/" into the server part (added to the list) and
// the article after it; without a "/", the whole URL is the server and the
// article is left as it was.
void BreakUrl(const char* url, Tarnwick::string& article, ServerList* list);

// A URL made into a server list and an article. With alternates ("|"
// separated texts, usually host names): the first alternate found in the URL
// splits it into prefix and article, and prefix + alternate is added for
// every alternate; when none is found, or it starts the URL, as `BreakUrl`.
class UrlToServerList {
 public:
  explicit UrlToServerList(const char* url);
  UrlToServerList(const char* url, const char* alternates);
  ~UrlToServerList();
  UrlToServerList(const UrlToServerList&) = delete;
  UrlToServerList& operator=(const UrlToServerList&) = delete;

  Tarnwick::string url;      // as passed
  Tarnwick::string article;  // the path to fetch from each server
  ServerList* list;          // holds one reference
};

}  // namespace Tarnwick::URL
