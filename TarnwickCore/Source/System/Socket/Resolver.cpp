// Host name resolution into a shuffled list of IPv4 addresses.
//
// The list is sorted before it is shuffled, so its order depends only on the
// clock's millisecond at the call, never on the order the resolver returned:
// callers that take the first entry spread over a host's addresses.
#include "Tarnwick/Socket.h"

#include "System/Socket/SocketInternal.h"
#include "Tarnwick/Time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

namespace System_Socket {

// Turns a host name into IPv4 addresses in three forms: a caller's array, a single address, or
// text. The array form copies the resolver's entries, sorts them and shuffles them with a clock
// seed; the single form takes the first entry of that result, so repeated calls can yield
// different addresses. The text form skips the shuffle and keeps the resolver's order.
int32_t rand_range(uint32_t& seed, int32_t low, int32_t high) {
  return low + rand_r(&seed) % (high - low);
}

int AddrCmp(const sockaddr_in& a, const sockaddr_in& b) {
  const uint32_t left = ntohl(a.sin_addr.s_addr);
  const uint32_t right = ntohl(b.sin_addr.s_addr);
  return left < right ? -1 : (left > right ? 1 : 0);
}

// The seed is taken by value, so the caller's copy does not advance.
void SortAndShuffle(sockaddr_in* addresses, int32_t count, uint32_t seed) {
  std::sort(addresses, addresses + count,
            [](const sockaddr_in& a, const sockaddr_in& b) { return AddrCmp(a, b) < 0; });
  for (int i = 0; i < 5; ++i) rand_r(&seed);
  for (int32_t i = 0; i + 1 < count; ++i) {
    // Picks from the entries not yet placed, the current one included: with 4 entries the offset
    // is 0 to 3 at i = 0 and 0 to 1 at i = 2. The last entry needs no draw, and the range never
    // shrinks to 0.
    const int32_t j = rand_range(seed, 0, count - i);
    if (j != 0) std::swap(addresses[i], addresses[i + j]);
  }
}

}  // namespace System_Socket

namespace Tarnwick::Socket {

// `count` is the array's capacity on entry and the number of addresses on return, 0 on failure. A
// null host means this machine's own name.
bool Resolve(const char* host, sockaddr_in* addresses, int32_t& count) {
  const int32_t capacity = count;
  count = 0;
  char ownName[257];
  if (!host) {
    if (gethostname(ownName, sizeof ownName - 1) != 0) return false;
    ownName[sizeof ownName - 1] = '\0';
    host = ownName;
  }
  if (!addresses || capacity <= 0) return false;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
  // Entries beyond the capacity are dropped before sorting, so the resolver's order decides which
  // ones are kept.
  for (const addrinfo* entry = found; entry && count < capacity; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in& out = addresses[count++];
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
  }
  freeaddrinfo(found);
  if (count == 0) return false;

  System_Socket::SortAndShuffle(addresses, count, Time::Milliseconds());
  return true;
}

bool Resolve(const char* host, sockaddr_in& address) {
  sockaddr_in found[64];
  int32_t count = 64;
  if (!Resolve(host, found, count)) return false;
  // Only the address is written; family and port stay the caller's to fill in.
  address.sin_addr = found[0].sin_addr;
  return true;
}

// Appends to the vector without clearing it, and refuses a null host, unlike the array form.
bool Resolve(const char* host, std::vector<Tarnwick::string>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    char text[INET_ADDRSTRLEN];
    const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (inet_ntop(AF_INET, &address, text, sizeof text)) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return true;
}

}  // namespace Tarnwick::Socket
