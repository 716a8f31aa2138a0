// Server lists: entries per address, ranking and sorting, and the helpers
// that turn a URL into a list and an article.
#include "Packages/URL/MultiServer.h"

#include "Tarnwick/Socket.h"

#include <algorithm>
#include <cstdlib>

namespace System_URL {
namespace {

// While this is null, lookups go through the socket layer; a resolver set here replaces it for
// lookups that start afterwards.
std::atomic<Resolver> g_resolver{nullptr};

bool Resolve(const char* host, std::vector<Tarnwick::string>& addresses) {
  // One load serves both the test and the call, so a concurrent SetResolver(nullptr) cannot turn
  // the pointer null in between.
  const Resolver resolver = g_resolver.load();
  if (resolver) return resolver(host, addresses);
  return Tarnwick::Socket::Resolve(host, addresses);
}

}  // namespace

void SetResolver(Resolver resolver) { g_resolver.store(resolver); }

}  // namespace System_URL

namespace Tarnwick::URL {

ServerList::ServerList() { Lock::MutexCreate(mutex); }

ServerList::~ServerList() { Lock::MutexDestroy(mutex); }

void ServerList::Add(const char* url) {
  if (!url) return;
  // The host part: after the first "http://" (or from the start) up to the
  // next "/". Only its name is resolved; a ":port" stays in every URL.
  const char* scheme = String::Find(url, "http://");
  const char* hostStart = scheme ? scheme + 7 : url;
  const char* hostEnd = String::Find(hostStart, '/');
  if (!hostEnd) hostEnd = hostStart + String::Length(hostStart);
  const Tarnwick::string hostPart(hostStart, hostEnd);
  const size_t colon = hostPart.rfind(':');
  // Colons inside a bracketed IPv6 literal are not port separators, so such a host stays whole,
  // with any port still attached.
  const bool bracketed = !hostPart.empty() && hostPart[0] == '[';
  const Tarnwick::string name = bracketed || colon == Tarnwick::string::npos ? hostPart : hostPart.substr(0, colon);
  const Tarnwick::string port = bracketed || colon == Tarnwick::string::npos ? Tarnwick::string() : hostPart.substr(colon);

  std::vector<Tarnwick::string> addresses;
  // The lookup can be slow, so it runs before the mutex is taken and does not hold up other users
  // of the list.
  const bool resolved = !name.empty() && System_URL::Resolve(name.c_str(), addresses);

  Lock::ScopedMutex lock(mutex);
  if (resolved) {
    for (const Tarnwick::string& address : addresses) {
      Tarnwick::string byAddress(url, hostStart);
      byAddress += address;
      byAddress += port;
      byAddress += hostEnd;
      if (Find(byAddress.c_str()) != entries.end()) continue;
      Rank rank;
      // The entry's URL now carries an address, so the rank keeps the original host text, port
      // included.
      rank.host = hostPart;
      entries.emplace_back(std::move(byAddress), std::move(rank));
    }
  }
  if (Find(url) == entries.end()) entries.emplace_back(url, Rank());
}

void ServerList::Sort() {
  if (!Lock::MutexEnter(0, mutex)) return;
  // Weights (0 to 99) are drawn before sorting, not in the comparison: std::sort needs the same
  // answer each time it compares the same pair.
  for (Entry& entry : entries) entry.second.randomWeight = std::rand() % 100;
  std::sort(entries.begin(), entries.end(), Ranker{bestRate, connectionExpiration});
  Lock::MutexLeave(mutex);
}

// Does not lock; the caller must already hold the mutex, as Add does.
ServerList::Entries::iterator ServerList::Find(const char* url) {
  return std::find_if(entries.begin(), entries.end(),
                      [url](const Entry& entry) { return String::Equal(entry.first.c_str(), url); });
}

const char* ServerList::FindArticle(const char* text) {
  if (!text) return nullptr;
  Lock::ScopedMutex lock(mutex);
  for (const Entry& entry : entries) {
    // The result points into the caller's text, not into the list, so it stays usable after the
    // lock is released. The first match in list order wins.
    if (const char* at = String::Find(text, entry.first.c_str())) return at + entry.first.size();
  }
  return text;
}

bool ServerList::Empty() {
  Lock::ScopedMutex lock(mutex);
  return entries.empty();
}

void ServerList::Clear() {
  Lock::ScopedMutex lock(mutex);
  entries.clear();
  bestRate = 0;
}

void ServerList::UpdateMaxRate(double rate) { bestRate = std::max(bestRate, rate); }

double Ranker::ComputeRank(double bestRate, double expirationMs, const ServerList::Rank& rank) {
  // An untried server gets the formula's value for a perfect one: 1.1 * 100 * 1.1 * 1.1 * 1.1 =
  // 146.41, so new entries get a chance.
  if (rank.attempts == 0) return 146.41;
  const double average = rank.connectionTime.GetAverage();
  const double expiration = expirationMs * 1e6;
  // A zero expiration would make the ratio undefined and the sort's order
  // with it: any connection time then counts as the whole allowance.
  double c = 1.0;
  if (average <= expiration) c = expiration > 0 ? average / expiration : 0.0;
  const double rate = rank.transferRate.GetAverage();
  // A server with no measured rate is treated like the fastest one (1.1); a zero best rate is
  // caught before it can be a divisor.
  const double rateFactor = rate == 0 ? 1.1 : bestRate == 0 ? 0.1 : rate / bestRate + 0.1;
  // Using 1.1 rather than 1 keeps a factor at 0.1 when its ratio reaches 1, so one bad measure
  // does not erase the others. Half the allowed connection time, no failures or timeouts and half
  // the best rate give 60 * 1.1 * 1.1 * 0.6 = 43.56.
  return (1.1 - c) * 100 * (1.1 - rank.failures / rank.attempts) * (1.1 - rank.timeouts / rank.attempts) * rateFactor;
}

// Greater products come first, which puts the preferred server at the front.
bool Ranker::operator()(const ServerList::Entry& a, const ServerList::Entry& b) const {
  return static_cast<double>(a.second.randomWeight) * ComputeRank(bestRate, connectionExpiration, a.second) >
         static_cast<double>(b.second.randomWeight) * ComputeRank(bestRate, connectionExpiration, b.second);
}

void BreakUrl(const char* url, Tarnwick::string& article, ServerList* list) {
  if (!url || !list) return;
  Tarnwick::string server(url);
  if (const char* slash = String::FindReverse(url, '/')) {
    article = slash + 1;
    server.assign(url, slash + 1);
  }
  list->Add(server.c_str());
}

UrlToServerList::UrlToServerList(const char* url) : url(url ? url : ""), list(new ServerList) {
  Lock::Atomic::Increment(&list->count);
  // Reads the member, not the parameter of the same name, which may be null.
  BreakUrl(this->url.c_str(), article, list);
}

UrlToServerList::UrlToServerList(const char* url, const char* alternates)
    : url(url ? url : ""), list(new ServerList) {
  Lock::Atomic::Increment(&list->count);
  std::vector<Tarnwick::string> pieces;
  for (const char* p = alternates;;) {
    if (!p) break;
    const char* bar = String::Find(p, '|');
    pieces.emplace_back(p, bar ? bar : p + String::Length(p));
    if (!bar) break;
    p = bar + 1;
  }
  Tarnwick::string prefix;
  for (const Tarnwick::string& piece : pieces) {
    const size_t at = this->url.find(piece);
    if (at == Tarnwick::string::npos) continue;
    article = this->url.substr(at + piece.size());
    prefix = this->url.substr(0, at);
    break;
  }
  // Also reached when a piece matched at position 0; the article set by that match must be
  // cleared, since BreakUrl may not assign one.
  if (prefix.empty()) {
    article.clear();
    BreakUrl(this->url.c_str(), article, list);
    return;
  }
  for (const Tarnwick::string& piece : pieces) list->Add((prefix + piece).c_str());
}

UrlToServerList::~UrlToServerList() { list->Release(); }

}  // namespace Tarnwick::URL
