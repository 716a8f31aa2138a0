// Named shared-memory mappings across real processes: results 1 and 2, the
// use count and process table as processes attach, detach and die, and the
// spin lock with dead and live holders.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "Tarnwick/Memory.h"
#include "Tarnwick/Util/Hash.h"
#include "Support/Files.h"
#include "Support/Forked.h"

namespace Memory = Tarnwick::Memory;

namespace {

// The header layout every process attached relies on.
struct Header {
  int32_t lock;
  int32_t useCount;
  int32_t processes[64];
};

int Listed(const Header& header, int32_t pid) {
  int n = 0;
  for (int32_t entry : header.processes) n += entry == pid;
  return n;
}

int Occupied(const Header& header) {
  int n = 0;
  for (int32_t entry : header.processes) n += entry != 0;
  return n;
}

// A one-way channel between parent and child for "go on" signals.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(m_fds), 0); }
  ~Pipe() {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  void Send(char c) { EXPECT_EQ(write(m_fds[1], &c, 1), 1); }
  char Receive() {
    char c = 0;
    return read(m_fds[0], &c, 1) == 1 ? c : '\0';
  }

 private:
  int m_fds[2];
};

class SharedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_folder.path().empty());
    m_path = m_folder / "Streaming/Locality/Game.bin";
    char canonical[33];
    ASSERT_TRUE(Memory::GetCanonicalName(m_path.c_str(), kSize, canonical));
    m_object = "/" + std::string(canonical, 30);
  }
  void TearDown() override { shm_unlink(m_object.c_str()); }

  bool ObjectExists() const {
    const int fd = shm_open(m_object.c_str(), O_RDWR, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  // A raw view of the object (creating it when missing), to look at the
  // header from the side.
  Memory::MemoryMappingHandle* Inspect() { return Memory::AttachToMemory(m_object.c_str(), kSize); }
  static Header& HeaderOf(Memory::MemoryMappingHandle* handle) { return *static_cast<Header*>(handle->header); }

  int Create(Memory::MemoryMappingHandle*& handle) { return Memory::CreateMemoryMapping(m_path.c_str(), kSize, handle); }

  static constexpr uint32_t kSize = 5000;
  TestSupport::TempDir m_folder;
  std::string m_path, m_object;
};

}  // namespace

TEST(SharedMemoryName, CanonicalNameIgnoresCaseAndSeparatorStyle) {
  char a[33], b[33], c[33], d[33];
  ASSERT_TRUE(Memory::GetCanonicalName("/Users/Shared/Game\\Data/File.BIN", 4096, a));
  ASSERT_TRUE(Memory::GetCanonicalName("/users/shared/game/data/file.bin", 4096, b));
  ASSERT_TRUE(Memory::GetCanonicalName("\\USERS\\SHARED\\GAME\\DATA\\FILE.BIN", 4096, c));
  ASSERT_TRUE(Memory::GetCanonicalName("/users/shared/game/data/file.bin", 4097, d));
  EXPECT_STREQ(a, b);
  EXPECT_STREQ(a, c);
  EXPECT_STRNE(a, d);

  // The MD5 of the folded text with the size appended, in upper-case hex.
  const Tarnwick::Util::Digest<16> digest = Tarnwick::Util::Hash128("/users/shared/game/data/file.bin4096");
  std::string hex;
  for (uint8_t byte : digest.bytes) {
    hex += Tarnwick::Util::itox(byte >> 4);
    hex += Tarnwick::Util::itox(byte);
  }
  EXPECT_EQ(std::string(a), hex);
  EXPECT_EQ(std::strlen(a), 32u);

  EXPECT_FALSE(Memory::GetCanonicalName(nullptr, 1, a));
  EXPECT_STREQ(a, "");
  // Names beyond 1023 characters are cut there.
  const std::string longName(1500, 'x');
  ASSERT_TRUE(Memory::GetCanonicalName(longName.c_str(), 1, a));
  ASSERT_TRUE(Memory::GetCanonicalName(longName.substr(0, 1023).c_str(), 1, b));
  EXPECT_STREQ(a, b);
}

TEST_F(SharedMemory, ObjectIsOwnerOnlyAndSizedHeaderPlusData) {
  const mode_t saved = umask(0);
  Memory::MemoryMappingHandle* handle = nullptr;
  const int result = Create(handle);
  umask(saved);
  ASSERT_EQ(result, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->size, kSize);
  EXPECT_STREQ(handle->name.c_str(), m_object.c_str());

  struct stat info;
  ASSERT_EQ(fstat(handle->fd, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const off_t page = getpagesize();
  EXPECT_EQ(info.st_size, page + kSize);  // 264 bytes of header raised to one page

  // The whole data view is writable, and shared through the object.
  auto* data = static_cast<uint8_t*>(Memory::GetMemoryMappedAddress(handle));
  std::memset(data, 0xAB, kSize);
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(view->data)[kSize - 1], 0xAB);
  EXPECT_EQ(HeaderOf(view).useCount, 1);
  EXPECT_EQ(Listed(HeaderOf(view), getpid()), 1);
  Memory::DeleteHandle(view);

  Memory::DeleteMemoryMapping(handle);
  EXPECT_FALSE(ObjectExists());
}

TEST_F(SharedMemory, BadArgumentsGiveZeroAndNoHandle) {
  Memory::MemoryMappingHandle* handle = reinterpret_cast<Memory::MemoryMappingHandle*>(1);
  EXPECT_EQ(Memory::CreateMemoryMapping(nullptr, 10, handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Memory::CreateMemoryMapping(m_path.c_str(), 0, handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Memory::AttachToMemory(nullptr, 10), nullptr);
  Memory::DeleteMemoryMapping(nullptr);
  Memory::DeleteHandle(nullptr);
}

TEST_F(SharedMemory, SameProcessTwiceGetsOneThenTwo) {
  Memory::MemoryMappingHandle *first = nullptr, *second = nullptr;
  ASSERT_EQ(Create(first), 1);
  ASSERT_EQ(Create(second), 2);
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(HeaderOf(view).useCount, 2);
  EXPECT_EQ(Listed(HeaderOf(view), getpid()), 1);

  Memory::DeleteMemoryMapping(first);
  EXPECT_EQ(HeaderOf(view).useCount, 1);
  EXPECT_EQ(Listed(HeaderOf(view), getpid()), 1);
  Memory::DeleteMemoryMapping(second);
  // Alone in the table, the last detach removes the object.
  EXPECT_EQ(HeaderOf(view).useCount, 0);
  EXPECT_EQ(Occupied(HeaderOf(view)), 0);
  EXPECT_FALSE(ObjectExists());
  Memory::DeleteHandle(view);
}

// The sequence of two live processes: the first gets 1, the second 2; the
// first detaches (its entry stays while the count is above 0), then the
// second (the count reaches 0, only its own entry goes, and the object stays
// because the first is still listed).
TEST_F(SharedMemory, TwoLiveProcessesShareTheMapping) {
  Memory::MemoryMappingHandle* mine = nullptr;
  ASSERT_EQ(Create(mine), 1);
  static_cast<char*>(mine->data)[0] = 'P';

  Pipe toChild, toParent;
  const pid_t child = TestSupport::StartForked([&] {
    Memory::MemoryMappingHandle* theirs = nullptr;
    const int result = Memory::CreateMemoryMapping(m_path.c_str(), kSize, theirs);
    if (result != 2) return 10 + result;
    if (static_cast<char*>(theirs->data)[0] != 'P') return 20;
    static_cast<char*>(theirs->data)[1] = 'C';
    toParent.Send('a');
    if (toChild.Receive() != 'b') return 30;
    Memory::DeleteMemoryMapping(theirs);
    return 0;
  });

  ASSERT_EQ(toParent.Receive(), 'a');
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  const Header& header = HeaderOf(view);
  EXPECT_EQ(static_cast<char*>(mine->data)[1], 'C');
  EXPECT_EQ(header.useCount, 2);
  EXPECT_EQ(Listed(header, getpid()), 1);
  EXPECT_EQ(Listed(header, child), 1);

  Memory::DeleteMemoryMapping(mine);
  EXPECT_EQ(header.useCount, 1);
  EXPECT_EQ(Listed(header, getpid()), 1);

  toChild.Send('b');
  EXPECT_EQ(TestSupport::ExitCodeOf(child), 0);
  EXPECT_EQ(header.useCount, 0);
  EXPECT_EQ(Listed(header, child), 0);
  EXPECT_EQ(Listed(header, getpid()), 1);
  EXPECT_TRUE(ObjectExists());

  // Still listed and alone: attaching again finds the mapping not in use, and
  // detaching then removes it.
  ASSERT_EQ(Create(mine), 1);
  Memory::DeleteMemoryMapping(mine);
  EXPECT_FALSE(ObjectExists());
  Memory::DeleteHandle(view);
}

// A process that attached and died without detaching: the next process to
// attach alone gets 1 again although the use count it finds is not 0.
TEST_F(SharedMemory, AttachmentsOfDeadProcessesCountForNothing) {
  const pid_t child = TestSupport::StartForked([&] {
    Memory::MemoryMappingHandle* theirs = nullptr;
    return Memory::CreateMemoryMapping(m_path.c_str(), kSize, theirs);  // and never detach
  });
  ASSERT_EQ(TestSupport::ExitCodeOf(child), 1);

  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(HeaderOf(view).useCount, 1);
  EXPECT_EQ(Listed(HeaderOf(view), child), 1);

  Memory::MemoryMappingHandle* mine = nullptr;
  EXPECT_EQ(Create(mine), 1);
  EXPECT_EQ(Listed(HeaderOf(view), child), 0);
  EXPECT_EQ(Listed(HeaderOf(view), getpid()), 1);
  EXPECT_EQ(HeaderOf(view).useCount, 1);
  Memory::DeleteMemoryMapping(mine);
  EXPECT_FALSE(ObjectExists());
  Memory::DeleteHandle(view);
}

// The last live user's detach also strikes dead users, so the object does
// not outlive everyone.
TEST_F(SharedMemory, LastDetachRemovesTheObjectDespiteDeadEntries) {
  Memory::MemoryMappingHandle* mine = nullptr;
  ASSERT_EQ(Create(mine), 1);
  const pid_t child = TestSupport::StartForked([&] {
    Memory::MemoryMappingHandle* theirs = nullptr;
    const int result = Memory::CreateMemoryMapping(m_path.c_str(), kSize, theirs);
    Memory::DeleteMemoryMapping(theirs);  // count back to 1: its entry stays
    return result;
  });
  ASSERT_EQ(TestSupport::ExitCodeOf(child), 2);
  Memory::DeleteMemoryMapping(mine);
  EXPECT_FALSE(ObjectExists());
}

TEST_F(SharedMemory, SpinLockTakesOverFromADeadHolder) {
  const pid_t child = TestSupport::StartForked([&] {
    Memory::MemoryMappingHandle* theirs = Memory::AttachToMemory(m_object.c_str(), kSize);
    if (!theirs) return 1;
    auto* lock = new Memory::SpinLock(getpid(), *theirs);  // dies holding it
    return lock->IsHeld() ? 0 : 2;
  });
  ASSERT_EQ(TestSupport::ExitCodeOf(child), 0);

  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(HeaderOf(view).lock, child);
  {
    Memory::SpinLock lock(getpid(), *view, 0);  // one attempt is enough
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(HeaderOf(view).lock, getpid());
  }
  EXPECT_EQ(HeaderOf(view).lock, 0);

  // And an attach finds its way past such a lock too.
  HeaderOf(view).lock = child;
  Memory::MemoryMappingHandle* mine = nullptr;
  EXPECT_EQ(Create(mine), 1);
  EXPECT_EQ(HeaderOf(view).lock, 0);
  Memory::DeleteMemoryMapping(mine);
  Memory::DeleteHandle(view);
}

// A live holder is waited for within a bound only: the lock reports failure,
// and an attach gives 0 with nothing attached.
TEST_F(SharedMemory, ALiveHolderIsWaitedForWithinABound) {
  Pipe toChild, toParent;
  const pid_t child = TestSupport::StartForked([&] {
    Memory::MemoryMappingHandle* theirs = Memory::AttachToMemory(m_object.c_str(), kSize);
    if (!theirs) return 1;
    Memory::SpinLock lock(getpid(), *theirs);
    toParent.Send(lock.IsHeld() ? 'h' : 'x');
    toChild.Receive();
    return 0;
  });
  ASSERT_EQ(toParent.Receive(), 'h');

  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  const auto start = std::chrono::steady_clock::now();
  {
    Memory::SpinLock lock(getpid(), *view, 50);
    EXPECT_FALSE(lock.IsHeld());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));  // on a 1 ms clock
  EXPECT_EQ(HeaderOf(view).lock, child);

  Memory::MemoryMappingHandle* mine = reinterpret_cast<Memory::MemoryMappingHandle*>(1);
  EXPECT_EQ(Create(mine), 0);  // after kSpinLockTimeoutMs
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(Occupied(HeaderOf(view)), 0);
  EXPECT_EQ(HeaderOf(view).useCount, 0);

  toChild.Send('r');
  ASSERT_EQ(TestSupport::ExitCodeOf(child), 0);
  EXPECT_EQ(HeaderOf(view).lock, 0);
  ASSERT_EQ(Create(mine), 1);
  Memory::DeleteMemoryMapping(mine);
  Memory::DeleteHandle(view);
}

// A holder that exists under another user (kill answers EPERM) is alive.
TEST_F(SharedMemory, AHolderOfAnotherUserCountsAsAlive) {
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  HeaderOf(view).lock = 1;  // init: always there, and never ours to signal once unprivileged
  const pid_t child = TestSupport::StartForked([&] {
    if (geteuid() == 0 && setuid(65534) != 0) return 1;
    if (kill(1, 0) == 0 || errno != EPERM) return 99;  // init is ours to signal here
    Memory::SpinLock lock(getpid(), *view, 20);  // the inherited view
    return !lock.IsHeld() && HeaderOf(view).lock == 1 ? 0 : 3;
  });
  const int result = TestSupport::ExitCodeOf(child);
  HeaderOf(view).lock = 0;
  Memory::DeleteHandle(view);
  if (result == 99) GTEST_SKIP() << "no process of another user to test with";
  EXPECT_EQ(result, 0);
}

// With all 64 entries taken by other live processes there is no room to be
// listed: the attach is refused rather than made invisible.
TEST_F(SharedMemory, AFullTableOfLiveProcessesRefusesTheAttach) {
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  for (int32_t& entry : HeaderOf(view).processes) entry = 1;
  HeaderOf(view).useCount = 64;

  Memory::MemoryMappingHandle* mine = nullptr;
  EXPECT_EQ(Create(mine), 0);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(HeaderOf(view).useCount, 64);
  EXPECT_EQ(HeaderOf(view).lock, 0);

  HeaderOf(view).processes[10] = 0;  // one free entry is enough
  ASSERT_EQ(Create(mine), 2);
  EXPECT_EQ(HeaderOf(view).processes[10], getpid());
  Memory::DeleteMemoryMapping(mine);
  Memory::DeleteHandle(view);
}

TEST_F(SharedMemory, AnInvalidObjectIsReplaced) {
  Memory::MemoryMappingHandle* view = Inspect();
  ASSERT_NE(view, nullptr);
  HeaderOf(view).lock = -1;
  static_cast<char*>(view->data)[0] = 'X';
  Memory::DeleteHandle(view);

  Memory::MemoryMappingHandle* mine = nullptr;
  ASSERT_EQ(Create(mine), 1);
  EXPECT_EQ(static_cast<char*>(mine->data)[0], 0);  // a new object
  EXPECT_EQ(static_cast<Header*>(mine->header)->lock, 0);
  Memory::DeleteMemoryMapping(mine);
  EXPECT_FALSE(ObjectExists());
}

TEST_F(SharedMemory, AnObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object as another user";
  const pid_t child = TestSupport::StartForked([&] {
    if (setuid(65534) != 0) return 1;
    umask(0);
    const int fd = shm_open(m_object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 || ftruncate(fd, 1 << 16) != 0) return 2;
    close(fd);
    return 0;
  });
  ASSERT_EQ(TestSupport::ExitCodeOf(child), 0);
  EXPECT_EQ(Memory::AttachToMemory(m_object.c_str(), kSize), nullptr);
  Memory::MemoryMappingHandle* mine = nullptr;
  EXPECT_EQ(Create(mine), 0);
  EXPECT_EQ(mine, nullptr);
}
