/*
 * Exercises the socket layer against the real kernel, mostly over loopback connections made inside
 * a single thread. A small fixture owns a listener, a client and a server descriptor, and the
 * tests drive these through connecting, accepting, waiting and closing while comparing what the
 * calls return with what the kernel says about the same descriptors. Failures are read from two
 * places, errno and a separate internal code, so tests set the internal code to 0 before a call
 * whose effect on it matters. Output variables are often preset to odd values such as 7 or 12345,
 * so that a call that forgets to write them is caught.
 */
#include "Tarnwick/Socket.h"

#include "System/Socket/SocketInternal.h"
#include "Support/UnusedPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Socket = Tarnwick::Socket;
using TestSupport::UnusedPort;

namespace {

// Asks the kernel which port a socket is bound to, which is the only way to learn it after binding
// to port 0. The address starts zeroed and the port is converted from network byte order.
uint16_t PortOf(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The text must be a valid dotted address, since the result of inet_pton is not looked at.
sockaddr_in Address(const char* dotted, uint16_t port = 0) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &address.sin_addr);
  return address;
}

std::string Dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
}

// Linux reports a buffer size larger than the one requested, so callers compare two sockets read
// through this function instead of expecting a fixed number.
int BufferSize(int descriptor, int option) {
  int size = 0;
  socklen_t length = sizeof size;
  getsockopt(descriptor, SOL_SOCKET, option, &size, &length);
  return size;
}

// A loopback listener on a port the system picked, and a connection to it.
struct Loopback {
  Loopback() {
    // A fatal ASSERT returns from its function and cannot be used in a constructor, so a failure
    // here is recorded and the test goes on.
    EXPECT_TRUE(Socket::CreateTCPListener(0, listener, true, 8, -1, -1, true, false));
    port = PortOf(listener);
  }
  // Members that were never opened are still -1, which CloseSocket accepts. A test may also close
  // a member early, because CloseSocket resets it to -1 and the second close then does nothing.
  ~Loopback() {
    Socket::CloseSocket(server);
    Socket::CloseSocket(client);
    Socket::CloseSocket(listener);
  }
  // The kernel completes the handshake from the listener's backlog, so the blocking connect
  // returns before Accept runs and one thread can play both sides. Fatal checks only leave this
  // method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void Connect() {
    ASSERT_TRUE(Socket::ConnectTCP("127.0.0.1", port, client, -1, -1, true));
    sockaddr_in peer{};
    ASSERT_TRUE(Socket::Accept(listener, server, peer));
    EXPECT_EQ(Dotted(peer), "127.0.0.1");
  }

  int listener = -1;
  int client = -1;
  int server = -1;
  uint16_t port = 0;
};


}  // namespace

TEST(SocketErrors, TranslationDependsOnTheOperation) {
  // The same errno value means different things by operation: EINPROGRESS is translated for a
  // connect but passes through unchanged for a receive, and EAGAIN is the reverse. ECONNREFUSED
  // and 0 come back as they are.
  struct Case {
    int32_t number, operation, expected;
  } const cases[] = {
      {EINPROGRESS, Socket::kOperationConnect, Socket::kErrorInProgress},
      {EINPROGRESS, Socket::kOperationReceive, EINPROGRESS},
      {EAGAIN, Socket::kOperationReceive, Socket::kErrorWouldBlock},
      {EAGAIN, Socket::kOperationSend, Socket::kErrorWouldBlock},
      {EAGAIN, Socket::kOperationConnect, EAGAIN},
      {ECONNREFUSED, Socket::kOperationConnect, ECONNREFUSED},
      {0, Socket::kOperationConnect, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Socket::NativeToSocketErr(c.number, c.operation), c.expected) << c.number << " " << c.operation;
    // The external error is errno itself, so a value stored here must be visible both directly and
    // through the getters.
    Socket::SetLastExternalError(c.number);
    EXPECT_EQ(errno, c.number);
    EXPECT_EQ(Socket::GetLastExternalError(), c.number);
    EXPECT_EQ(Socket::GetLastError(c.operation), c.expected);
  }
  Socket::SetLastInternalError(1234);
  EXPECT_EQ(Socket::GetLastInternalError(), 1234);
  EXPECT_TRUE(Socket::Startup());
  EXPECT_TRUE(Socket::Shutdown());
}

TEST(SocketResolve, NumericAndNamedHostsGiveTheirAddress) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    sockaddr_in found[8];
    // On entry the count is the room in the array, on return the number of addresses found.
    int32_t count = 8;
    ASSERT_TRUE(Socket::Resolve(host, found, count)) << host;
    ASSERT_GE(count, 1);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
      texts.push_back(Dotted(found[i]));
      EXPECT_EQ(found[i].sin_family, AF_INET);
      EXPECT_EQ(found[i].sin_port, 0);
    }
    // A name may resolve to several addresses, so the loopback address is searched for instead of
    // being expected first.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end()) << host;
  }
  // The one-address form copies the address only.
  sockaddr_in one = Address("10.1.2.3", 4321);
  // The port set beforehand must survive, so a caller can fill in the port before or after
  // resolving.
  ASSERT_TRUE(Socket::Resolve("127.0.0.1", one));
  EXPECT_EQ(Dotted(one), "127.0.0.1");
  EXPECT_EQ(ntohs(one.sin_port), 4321);
  // Null is this machine's own name.
  sockaddr_in own{};
  EXPECT_TRUE(Socket::Resolve(nullptr, own));
}

TEST(SocketResolve, UnknownHostsAndEmptyListsFail) {
  sockaddr_in found[4];
  int32_t count = 4;
  // The top-level domain "invalid" is reserved and never resolves, so the failure does not depend
  // on the network.
  EXPECT_FALSE(Socket::Resolve("no-such-host.invalid", found, count));
  EXPECT_EQ(count, 0);
  // With no room for a result even a valid numeric address counts as a failure.
  count = 0;
  EXPECT_FALSE(Socket::Resolve("127.0.0.1", found, count));

  int descriptor = 7;
  Socket::SetLastInternalError(0);
  // A failed lookup must overwrite the 7 with -1, so the caller never mistakes an old number for
  // an open socket.
  EXPECT_FALSE(Socket::ConnectTCP("no-such-host.invalid", 80, descriptor, -1, -1, true));
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(Socket::GetLastInternalError(), Socket::kErrorResolve);
}

TEST(SocketResolve, AddressTextsAreAppendedInTheResolversOrder) {
  std::vector<Tarnwick::string> texts{"kept"};
  ASSERT_TRUE(Socket::Resolve("localhost", texts));
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "kept");
  EXPECT_EQ(texts[1], "127.0.0.1");
  const size_t resolved = texts.size();
  EXPECT_FALSE(Socket::Resolve("no-such-host.invalid", texts));
  // Here a null host fails, unlike the one-address form, where null stands for the local machine.
  // Neither failure may add to the list.
  EXPECT_FALSE(Socket::Resolve(static_cast<const char*>(nullptr), texts));
  EXPECT_EQ(texts.size(), resolved);
}

TEST(SocketResolve, ShuffleIsAPermutationThatIgnoresTheInputOrder) {
  std::vector<sockaddr_in> sorted;
  for (const char* dotted : {"10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.1.0", "192.168.0.1", "200.0.0.7"}) {
    sorted.push_back(Address(dotted));
  }
  // The list is taken by value, so each call shuffles a fresh copy and leaves the caller's order
  // alone.
  auto order = [](std::vector<sockaddr_in> list, uint32_t seed) {
    System_Socket::SortAndShuffle(list.data(), static_cast<int32_t>(list.size()), seed);
    std::vector<std::string> texts;
    for (const sockaddr_in& a : list) texts.push_back(Dotted(a));
    return texts;
  };
  std::vector<std::string> expectedSet;
  for (const sockaddr_in& a : sorted) expectedSet.push_back(Dotted(a));
  std::sort(expectedSet.begin(), expectedSet.end());

  std::vector<sockaddr_in> reversed(sorted.rbegin(), sorted.rend());
  std::set<std::vector<std::string>> orders;
  for (uint32_t seed = 0; seed < 64; ++seed) {
    const std::vector<std::string> shuffled = order(sorted, seed);
    // The same seed must give the same order whether the input came forwards or backwards, so the
    // result depends on the set of addresses and the seed only.
    EXPECT_EQ(order(reversed, seed), shuffled) << "seed " << seed;
    std::vector<std::string> asSet = shuffled;
    // Sorting the shuffled texts and comparing them with the sorted input shows that no address
    // was lost or doubled.
    std::sort(asSet.begin(), asSet.end());
    EXPECT_EQ(asSet, expectedSet);
    orders.insert(shuffled);
  }
  // Six addresses have 720 possible orders. More than 16 different ones from 64 seeds shows that
  // the seed really changes the result.
  EXPECT_GT(orders.size(), 16u);

  std::vector<sockaddr_in> single{Address("1.2.3.4")};
  EXPECT_EQ(order(single, 99), std::vector<std::string>{"1.2.3.4"});
  // Addresses compare by their numeric value in host order: 0x09FFFFFF is below 0x0A000000.
  // Comparing the raw network-order fields on a little-endian machine would give the opposite
  // answer.
  EXPECT_LT(System_Socket::AddrCmp(Address("9.255.255.255"), Address("10.0.0.0")), 0);
}

TEST(SocketCreate, BufferSizesFollowTheirArguments) {
  // One socket keeps the system defaults and the other gets its sizes straight from setsockopt,
  // which gives both expected values in the kernel's own terms.
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  int reference = socket(AF_INET, SOCK_STREAM, 0);
  const int size16k = 16384, size64k = 65536;
  setsockopt(reference, SOL_SOCKET, SO_RCVBUF, &size16k, sizeof size16k);
  setsockopt(reference, SOL_SOCKET, SO_SNDBUF, &size64k, sizeof size64k);

  int keep = -1, changed = -1;
  ASSERT_TRUE(Socket::NewTCPSocket(keep, -1, -1));
  // A size of -1 leaves the default alone, 0 selects 16384 for the receive buffer, and a positive
  // size is used as given.
  ASSERT_TRUE(Socket::NewTCPSocket(changed, 0, 65536));
  EXPECT_EQ(BufferSize(keep, SO_RCVBUF), BufferSize(plain, SO_RCVBUF));
  EXPECT_EQ(BufferSize(keep, SO_SNDBUF), BufferSize(plain, SO_SNDBUF));
  EXPECT_EQ(BufferSize(changed, SO_RCVBUF), BufferSize(reference, SO_RCVBUF));
  EXPECT_EQ(BufferSize(changed, SO_SNDBUF), BufferSize(reference, SO_SNDBUF));
  EXPECT_TRUE(fcntl(changed, F_GETFD) & FD_CLOEXEC);  // never leaks into launched programs

  Socket::CloseSocket(keep);
  Socket::CloseSocket(changed);
  close(plain);
  close(reference);
}

TEST(SocketCreate, CloseSocketResetsTheDescriptorAndKeepsErrno) {
  int none = -1;
  EXPECT_TRUE(Socket::CloseSocket(none));
  EXPECT_EQ(none, -1);

  int descriptor = -1;
  ASSERT_TRUE(Socket::NewTCPSocket(descriptor, -1, -1));
  // The number is saved because CloseSocket overwrites the variable, and the last check needs it
  // to ask the kernel whether it is still open.
  const int number = descriptor;
  // A recognisable error is planted so that the close, called with true, can be shown to leave it
  // in place.
  errno = ETIMEDOUT;
  EXPECT_TRUE(Socket::CloseSocket(descriptor, true));
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(fcntl(number, F_GETFD), -1);  // really closed
}

TEST(SocketConnect, BlockingLoopbackConnectionCarriesData) {
  Loopback loop;
  ASSERT_NO_FATAL_FAILURE(loop.Connect());
  // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which would
  // end the whole test program.
  ASSERT_EQ(send(loop.client, "ping", 4, MSG_NOSIGNAL), 4);
  int32_t code = 0, count = 1;
  ASSERT_TRUE(Socket::Select(&loop.server, &code, count, 1'000'000));
  EXPECT_EQ(count, 1);
  // The four bytes make the socket readable, and its empty send buffer makes it writable as well.
  EXPECT_EQ(code, Socket::Selected::kBoth);
  char text[4];
  EXPECT_EQ(recv(loop.server, text, 4, 0), 4);
  EXPECT_EQ(std::string(text, 4), "ping");
}

TEST(SocketConnect, NonblockingConnectCompletesThroughSelect) {
  Loopback loop;
  Socket::SetLastInternalError(0);
  const bool at_once = Socket::ConnectTCP("127.0.0.1", loop.port, loop.client, -1, -1, false);
  ASSERT_NE(loop.client, -1);  // kept open while under way
  EXPECT_TRUE(fcntl(loop.client, F_GETFL) & O_NONBLOCK);
  // A loopback connect may finish immediately or stay in progress. Both are correct, so the
  // waiting path is checked only when the call returned false.
  if (!at_once) {
    EXPECT_EQ(Socket::GetLastError(Socket::kOperationConnect), Socket::kErrorInProgress);
    // A connect still under way is not a failure, so the internal code stays 0 and only errno
    // tells the caller to wait.
    EXPECT_EQ(Socket::GetLastInternalError(), 0);
    int32_t code = 0, count = 1;
    ASSERT_TRUE(Socket::Select(&loop.client, &code, count, 2'000'000));
    EXPECT_TRUE(code & Socket::Selected::kWritable);
    EXPECT_EQ(Socket::ConnectSuccess(loop.client, code), 1);
  }
  // ConnectSuccess gives 1 for connected, -1 for failed and 0 while the wait has reported nothing
  // for the descriptor.
  EXPECT_EQ(Socket::ConnectSuccess(loop.client, Socket::Selected::kNone), 0);
}

TEST(SocketConnect, RefusedConnectsFail) {
  const uint16_t port = UnusedPort();

  int descriptor = -1;
  Socket::SetLastInternalError(0);
  EXPECT_FALSE(Socket::ConnectTCP("127.0.0.1", port, descriptor, -1, -1, true));
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(Socket::GetLastInternalError(), Socket::kErrorConnect);

  // A refusal may arrive during the call or only after waiting. In the second case the descriptor
  // stays open, ConnectSuccess puts the reason into errno, and the caller has to close it.
  if (!Socket::ConnectTCP(Address("127.0.0.1", port), descriptor, -1, -1, false) && descriptor != -1) {
    int32_t code = 0, count = 1;
    ASSERT_TRUE(Socket::Select(&descriptor, &code, count, 2'000'000));
    EXPECT_EQ(Socket::ConnectSuccess(descriptor, code), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    Socket::CloseSocket(descriptor);
  } else {
    EXPECT_EQ(descriptor, -1);  // refused at once: closed
  }
}

TEST(SocketListen, ABusyPortFailsToBindAndLeavesNoSocket) {
  Loopback first;
  int second = 12345;
  Socket::SetLastInternalError(0);
  // The fixture still listens on this port, so the bind must fail. errno has to keep EADDRINUSE
  // even though the new socket is given up on the way out.
  EXPECT_FALSE(Socket::CreateTCPListener(first.port, second, true, 8, 0, 0, true, false));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(Socket::GetLastInternalError(), Socket::kErrorBind);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(SocketListen, NonblockingListenerAcceptsOnlyWhatIsWaiting) {
  int listener = -1;
  ASSERT_TRUE(Socket::CreateTCPListener(0, listener, true, 8, -1, -1, true, true));
  int accepted = 99;
  sockaddr_in peer{};
  Socket::SetLastInternalError(0);
  // With a nonblocking listener and nobody waiting, Accept returns at once. The cause is EAGAIN,
  // which reads as would-block when translated for a receive.
  EXPECT_FALSE(Socket::Accept(listener, accepted, peer));
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(Socket::GetLastInternalError(), Socket::kErrorAccept);
  EXPECT_EQ(Socket::GetLastError(Socket::kOperationReceive), Socket::kErrorWouldBlock);

  int client = -1;
  ASSERT_TRUE(Socket::ConnectTCP("127.0.0.1", PortOf(listener), client, -1, -1, true));
  // Descriptor lists end at -1. A listener becomes readable once a connection is waiting, so the
  // following Accept has something to take.
  int readList[] = {listener, -1};
  ASSERT_TRUE(Socket::Select(readList, nullptr, 2'000'000));
  ASSERT_TRUE(Socket::Accept(listener, accepted, peer));
  // Linux does not hand O_NONBLOCK from a listener to the accepted socket, so Accept has to carry
  // it over.
  EXPECT_TRUE(fcntl(accepted, F_GETFL) & O_NONBLOCK);  // inherited, as on the target
  EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  for (int* d : {&accepted, &client, &listener}) Socket::CloseSocket(*d);
}

TEST(SocketSelect, ListsKeepOnlyTheReadyDescriptors) {
  Loopback quiet, busy;
  ASSERT_NO_FATAL_FAILURE(quiet.Connect());
  ASSERT_NO_FATAL_FAILURE(busy.Connect());
  ASSERT_EQ(send(busy.client, "x", 1, MSG_NOSIGNAL), 1);

  // The ready descriptor is put second so that the list must be compacted: it moves to slot 0 and
  // the terminator follows it.
  int readList[] = {quiet.server, busy.server, -1};
  int writeList[] = {quiet.server, -1};
  ASSERT_TRUE(Socket::Select(readList, writeList, 1'000'000));
  EXPECT_EQ(readList[0], busy.server);
  EXPECT_EQ(readList[1], -1);
  EXPECT_EQ(writeList[0], quiet.server);
  EXPECT_EQ(writeList[1], -1);

  // Nothing readable: the read list comes back empty and the result is false.
  int again[] = {quiet.server, -1};
  EXPECT_FALSE(Socket::Select(again, nullptr, 10'000));
  EXPECT_EQ(again[0], -1);
}

TEST(SocketSelect, WaitsWithoutDescriptorsOnlyTimeOut) {
  EXPECT_FALSE(Socket::Select(nullptr, nullptr, 20'000));
  int32_t count = 0;
  EXPECT_FALSE(Socket::Select(nullptr, nullptr, count, 20'000));
  EXPECT_EQ(count, 0);
  Socket::DescriptorSet reads, writes;
  const int none[] = {-1, -1};
  // Entries of -1 are skipped, so this call also has nothing to wait for.
  EXPECT_FALSE(Socket::SelectMultiple(reads, writes, 20'000, 2, none));
}

TEST(SocketSelect, AClosedDescriptorIsASystemError) {
  int descriptor = -1;
  ASSERT_TRUE(Socket::NewTCPSocket(descriptor, -1, -1));
  const int closed = descriptor;
  Socket::CloseSocket(descriptor);
  int32_t code = 7, count = 1;
  // Both outputs start nonzero and must be cleared, so a caller that ignores the result sees no
  // ready descriptor.
  EXPECT_FALSE(Socket::Select(&closed, &code, count, 10'000));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errno, EBADF);
}

// select()'s descriptor sets end at 1023; these waits must not.
TEST(SocketSelect, DescriptorsAbove1023Work) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2100) {
    // A process may raise its soft limit up to the hard one, so the test asks for 4096 or the hard
    // limit, whichever is lower.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2100) GTEST_SKIP() << "the descriptor limit is below 2100";

  Loopback loop;
  ASSERT_NO_FATAL_FAILURE(loop.Connect());
  int high = 2000;
  while (fcntl(high, F_GETFD) != -1) ++high;  // a free number
  // Duplicating onto a high number tests large descriptors without opening thousands of files. The
  // connection lives on through the duplicate when the low number is closed, and storing the new
  // number in the fixture lets its destructor close it.
  ASSERT_EQ(dup2(loop.server, high), high);
  Socket::CloseSocket(loop.server);
  loop.server = high;
  ASSERT_EQ(send(loop.client, "x", 1, MSG_NOSIGNAL), 1);

  int32_t code = 0, count = 1;
  ASSERT_TRUE(Socket::Select(&high, &code, count, 1'000'000));
  EXPECT_EQ(code, Socket::Selected::kBoth);

  int readList[] = {high, -1};
  ASSERT_TRUE(Socket::Select(readList, nullptr, 1'000'000));
  EXPECT_EQ(readList[0], high);

  Socket::DescriptorSet reads, writes;
  const int descriptors[] = {-1, high};
  ASSERT_TRUE(Socket::SelectMultiple(reads, writes, 1'000'000, 2, descriptors));
  EXPECT_TRUE(reads.Contains(high));
  EXPECT_TRUE(writes.Contains(high));
  // The set must not report a neighbour of a member, and looking up -1 must give false instead of
  // indexing outside its storage.
  EXPECT_FALSE(reads.Contains(high - 1));
  EXPECT_FALSE(reads.Contains(-1));
}
