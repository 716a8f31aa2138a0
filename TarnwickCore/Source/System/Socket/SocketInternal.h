// System_Socket — the state and helpers behind Tarnwick::Socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

namespace System_Socket {

// The last library error code: one process-wide value, not per thread.
extern std::atomic<int32_t> s_internalError;

// low + a number of the generator modulo (high - low); high must be above low.
int32_t rand_range(uint32_t& seed, int32_t low, int32_t high);

// Orders two IPv4 socket addresses by their address as a host-order number:
// negative, 0 or positive.
int AddrCmp(const sockaddr_in& a, const sockaddr_in& b);

// Sorts the entries by address, then shuffles them with a generator seeded
// with `seed` (five numbers drawn and discarded first): the order depends on
// the seed only, never on the order the entries came in.
void SortAndShuffle(sockaddr_in* addresses, int32_t count, uint32_t seed);

// A blocking connect interrupted by a signal goes on in the background:
// waits for its outcome as a non-blocking caller would. True when the socket
// is connected; false with errno set otherwise.
bool FinishInterruptedConnect(int descriptor);

}  // namespace System_Socket
