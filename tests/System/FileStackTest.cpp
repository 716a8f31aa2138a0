// The file-system stack: its lazy first build, the counted layers, push,
// pop, find, hoist, switch, copy and exchange of stacks, the null, read-only
// and latency layers, module shutdown and the streaming layer's tables.
#include "System/FileTestSupport.h"

#include "System/File/FileStack.h"
#include "System/Time/TimerClock.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

namespace File = Tarnwick::File;
namespace Stacked = System_File::Stacked;
using File::FileSystem;
using File::FileSystemPtr;
using FileTest::Depth;
using FileTest::FreshStack;
using FileTest::TempDir;
using Stacked::FileParms;

namespace {

// ---- A probe layer: records which of its slots ran, on which layer -------

struct ProbeCall {
  int slot;
  const FileSystem* self;
};
std::vector<ProbeCall> g_probeCalls;

template <int Slot>
bool Probe(const FileSystemPtr& self, FileParms* parms) {
  g_probeCalls.push_back({Slot, self.get()});
  if (Slot == Stacked::SlotOf(Stacked::kOpCheckSparseFileSupport)) parms->sparseSupported = 1;
  return true;
}

// A table whose slots 0 (checksparsefilesupport), 6 (exists) and 31
// (shutdown) are probes and whose others are empty.
constexpr FileSystem::Functions MakeProbeTable() {
  FileSystem::Functions table{};
  table.slots[0] = &Probe<0>;
  table.slots[6] = &Probe<6>;
  table.slots[31] = &Probe<31>;
  return table;
}
const FileSystem::Functions kProbeTable = MakeProbeTable();
const FileSystem::Functions kEmptyTable{};

// A slot that pops its own layer off `g_popFrom` and then reads that layer:
// the running call's reference must keep it alive.
FileSystemPtr* g_popFrom;
bool PopSelf(const FileSystemPtr& self, FileParms*) {
  const bool popped = Stacked::Pop(*g_popFrom, self->source);
  return popped && self->table.slots[6] == &PopSelf;
}
constexpr FileSystem::Functions MakePopSelfTable() {
  FileSystem::Functions table{};
  table.slots[6] = &PopSelf;
  return table;
}
const FileSystem::Functions kPopSelfTable = MakePopSelfTable();

FileSystemPtr Layer(const FileSystem::Functions* table) { return FileSystemPtr(FileSystem::CreateFromTemplate(table)); }

// A stack of fresh layers built from the tables, the first one on top.
FileSystemPtr StackOf(std::initializer_list<const FileSystem::Functions*> tables) {
  std::vector<const FileSystem::Functions*> bottomUp(tables);
  FileSystemPtr stack;
  for (auto it = bottomUp.rbegin(); it != bottomUp.rend(); ++it) {
    if (!stack) {
      stack = Layer(*it);
    } else {
      Stacked::Push(stack, *it);
    }
  }
  return stack;
}

bool RunOp(const FileSystemPtr& stack, uint32_t op) {
  FileParms parms;
  parms.op = op;
  parms.sparseSupported = 0;
  return Stacked::Execute(stack, &parms);
}

// A clock whose time moves by a fixed step at every reading and whose sleeps
// are recorded instead of slept.
class SteppingClock : public System_Time::TimerClock {
 public:
  explicit SteppingClock(int64_t stepNs) : m_step(stepNs) {}
  int64_t Now() override { return m_now += m_step; }
  void Sleep(uint32_t milliseconds) override { sleeps.push_back(milliseconds); }

  std::vector<uint32_t> sleeps;

 private:
  int64_t m_now = 1'000'000'000;
  int64_t m_step;
};

class InjectedClock {
 public:
  explicit InjectedClock(System_Time::TimerClock& clock) { System_Time::SetTimerClock(&clock); }
  ~InjectedClock() { System_Time::SetTimerClock(nullptr); }
};

// Restores the latency layer's settings and debt.
class LatencySettings {
 public:
  LatencySettings() { Stacked::s_ReadTimeAccumulatorNs = 0; }
  ~LatencySettings() {
    Stacked::s_bytesPerSecond = 56888;
    Stacked::s_ReadAccessTimeMs = 0;
    Stacked::s_ReadTimeAccumulatorNs = 0;
  }
};

}  // namespace

// ---- The first operation ----------------------------------------------------

TEST_F(FreshStack, FirstOperationBuildsBaseOverNull) {
  TempDir dir;
  FileSystemPtr* stack = Stacked::GetStack();
  ASSERT_EQ(Depth(*stack), 1);
  EXPECT_EQ((*stack)->source, &Stacked::s_fileinit);

  EXPECT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  ASSERT_EQ(Depth(*stack), 2);
  EXPECT_EQ((*stack)->source, &Stacked::s_basestack);
  EXPECT_EQ((*stack)->lower->source, &Stacked::s_nullstack);
  EXPECT_EQ(stack, Stacked::GetStack()) << "the holder stays";
}

TEST_F(FreshStack, ThreadsArrivingTogetherBuildOneStack) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    Stacked::Reset();
    std::atomic<int> ready{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) {
        }
        if (File::Exists(dir.path().c_str()) == File::kIsDirectory) answered.fetch_add(1);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 8);
    const FileSystemPtr& stack = *Stacked::GetStack();
    ASSERT_EQ(Depth(stack), 2);
    EXPECT_EQ(stack->source, &Stacked::s_basestack);
  }
}

// ---- Execute and the null layer ---------------------------------------------

TEST_F(FreshStack, NullLayerDeclinesEverythingButShutdownSilently) {
  const FileSystemPtr stack = Layer(&Stacked::s_nullstack);
  File::SetLastError(12345);
  for (uint32_t op = 0; op < 124; op += 4) EXPECT_FALSE(RunOp(stack, op)) << "op " << op;
  EXPECT_TRUE(RunOp(stack, Stacked::kOpShutdown));
  EXPECT_EQ(File::GetLastError(), 12345);
  EXPECT_EQ(File::GetLastErrorStack(), nullptr);
}

TEST_F(FreshStack, ExecuteFailsWithoutALayerForTheOperation) {
  EXPECT_FALSE(RunOp(FileSystemPtr(), Stacked::kOpExists));
  EXPECT_FALSE(RunOp(Layer(&kEmptyTable), Stacked::kOpExists));
  EXPECT_FALSE(RunOp(Layer(&kProbeTable), 128)) << "not one of the 32 codes";
  g_probeCalls.clear();
  EXPECT_TRUE(RunOp(StackOf({&kEmptyTable, &kEmptyTable, &kProbeTable}), Stacked::kOpExists));
  ASSERT_EQ(g_probeCalls.size(), 1u);
  EXPECT_EQ(g_probeCalls[0].slot, 6);
}

TEST_F(FreshStack, LayersAreCountedAndFreedWithTheirLastHolder) {
  FileSystem* raw = FileSystem::CreateFromTemplate(&kEmptyTable);
  EXPECT_EQ(raw->refCount, 0);
  FileSystemPtr a(raw);
  FileSystemPtr b(a);
  EXPECT_EQ(raw->refCount, 2);
  a.Swap(raw);
  EXPECT_EQ(raw->refCount, 2) << "swapping in the held layer changes nothing";
  FileSystemPtr c;
  c.Swap(b);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(c.get(), raw);
  EXPECT_EQ(raw->refCount, 2) << "exchanging pointers moves no count";
  a.Swap(static_cast<FileSystem*>(nullptr));
  EXPECT_EQ(raw->refCount, 1);
  // c's destruction frees the layer (the sanitizer checks nothing leaks).
}

TEST_F(FreshStack, ARunningCallKeepsItsLayerAliveWhenPopped) {
  FileSystemPtr local = Layer(&Stacked::s_nullstack);
  Stacked::Push(local, &kPopSelfTable);
  g_popFrom = &local;
  EXPECT_TRUE(RunOp(local, Stacked::kOpExists));
  EXPECT_EQ(local->source, &Stacked::s_nullstack);
}

// ---- Changing stacks ----------------------------------------------------------

TEST_F(FreshStack, PushPopAndFind) {
  TempDir dir;
  ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  Stacked::Push(&Stacked::s_latencystack);
  const FileSystemPtr& stack = *Stacked::GetStack();
  ASSERT_EQ(Depth(stack), 3);
  EXPECT_EQ(stack->source, &Stacked::s_latencystack);
  EXPECT_EQ(stack->refCount, 1) << "the new layer is held once, by the stack";
  EXPECT_EQ(Stacked::Find(&Stacked::s_basestack).get(), stack->lower.get());
  EXPECT_FALSE(Stacked::Find(&Stacked::s_readonly_stack));

  // Only the top layer can be popped.
  EXPECT_FALSE(Stacked::Pop(&Stacked::s_basestack));
  EXPECT_FALSE(Stacked::Pop(&Stacked::s_readonly_stack));
  EXPECT_EQ(Depth(stack), 3);
  EXPECT_TRUE(Stacked::Pop(&Stacked::s_latencystack));
  EXPECT_EQ(Depth(stack), 2);
  EXPECT_EQ(stack->source, &Stacked::s_basestack);
  EXPECT_FALSE(Stacked::Pop(&Stacked::s_latencystack));

  FileSystemPtr empty;
  EXPECT_FALSE(Stacked::Pop(empty, &Stacked::s_basestack));
}

TEST_F(FreshStack, HoistMovesEachFunctionUpOneLayer) {
  g_probeCalls.clear();
  FileSystemPtr stack = StackOf({&kEmptyTable, &kProbeTable, &Stacked::s_nullstack});
  FileSystem* top = stack.get();
  FileSystem* probe = top->lower.get();
  FileSystem* bottom = probe->lower.get();

  Stacked::Hoist(stack, 6);
  EXPECT_EQ(top->table.slots[6], kProbeTable.slots[6]);
  EXPECT_EQ(probe->table.slots[6], Stacked::s_nullstack.slots[6]);
  EXPECT_EQ(bottom->table.slots[6], nullptr);
  // The same function runs, now handed the layer one above its own.
  EXPECT_TRUE(RunOp(stack, Stacked::kOpExists));
  ASSERT_EQ(g_probeCalls.size(), 1u);
  EXPECT_EQ(g_probeCalls[0].self, top);

  // A set top slot is left alone.
  Stacked::Hoist(stack, 6);
  EXPECT_EQ(top->table.slots[6], kProbeTable.slots[6]);
  EXPECT_EQ(probe->table.slots[6], Stacked::s_nullstack.slots[6]);

  Stacked::HoistAll(stack);
  for (int slot = 0; slot < FileSystem::kSlotCount; ++slot) {
    EXPECT_EQ(top->table.slots[slot], kProbeTable.slots[slot]) << slot;
    EXPECT_EQ(probe->table.slots[slot], Stacked::s_nullstack.slots[slot]) << slot;
    EXPECT_EQ(bottom->table.slots[slot], nullptr) << slot;
  }
}

TEST_F(FreshStack, SwitchChangesSharedLayersButNotCopies) {
  FileSystemPtr stack = StackOf({&Stacked::s_latencystack, &Stacked::s_basestack, &Stacked::s_nullstack});
  const FileSystemPtr shared(stack);
  FileSystemPtr copy;
  Stacked::CopyStack(stack, copy);
  ASSERT_EQ(Depth(copy), 3);
  EXPECT_NE(copy.get(), stack.get());
  EXPECT_EQ(copy->source, &Stacked::s_latencystack);
  EXPECT_EQ(copy->lower->source, &Stacked::s_basestack);
  EXPECT_EQ(copy->lower->lower->source, &Stacked::s_nullstack);

  Stacked::Switch(stack, &Stacked::s_latencystack, &Stacked::s_readonly_stack);
  const int write = Stacked::SlotOf(Stacked::kOpWrite);
  const int readp = Stacked::SlotOf(Stacked::kOpReadP);
  EXPECT_EQ(shared->source, &Stacked::s_readonly_stack);
  EXPECT_EQ(shared->table.slots[write], Stacked::s_readonly_stack.slots[write]);
  EXPECT_EQ(shared->table.slots[readp], nullptr) << "the read-only table leaves reads to the layer below";
  EXPECT_EQ(shared->lower->table.slots[write], Stacked::s_basestack.slots[write]);
  // The copy holds layers of its own.
  EXPECT_EQ(copy->source, &Stacked::s_latencystack);
  EXPECT_EQ(copy->table.slots[write], Stacked::s_latencystack.slots[write]);

  // A copy is built from the tables, not from slots changed later.
  Stacked::HoistAll(copy);
  FileSystemPtr second;
  Stacked::CopyStack(copy, second);
  EXPECT_EQ(second->table.slots[0], nullptr);
  EXPECT_NE(copy->table.slots[0], nullptr);
}

TEST_F(FreshStack, SetStackExchangesTheProcessWideStack) {
  TempDir dir;
  ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  FileSystemPtr mine = StackOf({&kProbeTable, &Stacked::s_nullstack});
  FileSystem* probe = mine.get();
  Stacked::SetStack(mine);
  EXPECT_EQ(Stacked::GetStack()->get(), probe);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->source, &Stacked::s_basestack) << "the previous stack comes back";
  g_probeCalls.clear();
  EXPECT_EQ(File::Exists(dir.path().c_str()), File::kMissing) << "the probe answers without filling the block";
  EXPECT_EQ(g_probeCalls.size(), 1u);

  // A null stack stands for a fresh lazy one, which the next call builds.
  FileSystemPtr none;
  Stacked::SetStack(none);
  EXPECT_EQ(none.get(), probe);
  EXPECT_EQ((*Stacked::GetStack())->source, &Stacked::s_fileinit);
  EXPECT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  EXPECT_EQ(Depth(*Stacked::GetStack()), 2);
}

// ---- Read-only and latency layers ---------------------------------------------

TEST_F(FreshStack, ReadOnlyLayerRefusesWritesOnly) {
  TempDir dir;
  const std::string path = dir / "f";
  FileTest::WriteFile(path, "0123456789");
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenMustExist, record));
  Stacked::Push(&Stacked::s_readonly_stack);
  File::SetLastError(4321);
  EXPECT_FALSE(File::Write(record, "ab", 0, 2));
  EXPECT_FALSE(File::Write(record, "ab", 2));
  EXPECT_EQ(File::GetLastError(), 4321) << "declined silently";
  char buffer[10];
  EXPECT_TRUE(File::Read(record, buffer, 0, 10));
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(File::Exists(path.c_str()), File::kIsFile);
  EXPECT_TRUE(File::Close(record));
  EXPECT_TRUE(Stacked::Pop(&Stacked::s_readonly_stack));
}

TEST_F(FreshStack, LatencyLayerPassesMostCallsAndStopsShutdown) {
  g_probeCalls.clear();
  const FileSystemPtr stack = StackOf({&Stacked::s_latencystack, &kProbeTable});
  // Its empty sparse slot hands the call on.
  FileParms parms;
  parms.op = Stacked::kOpCheckSparseFileSupport;
  parms.sparseSupported = 0;
  EXPECT_TRUE(Stacked::Execute(stack, &parms));
  EXPECT_EQ(parms.sparseSupported, 1);
  EXPECT_TRUE(RunOp(stack, Stacked::kOpExists)) << "passed down";
  EXPECT_EQ(g_probeCalls.size(), 2u);
  EXPECT_TRUE(RunOp(stack, Stacked::kOpShutdown));
  EXPECT_EQ(g_probeCalls.size(), 2u) << "shutdown ends at the latency layer";
}

TEST(LatencyLayer, ChargesReadsAgainstTheBandwidth) {
  LatencySettings restore;
  SteppingClock clock(0);
  InjectedClock inject(clock);

  // 56888 bytes at 56888 bytes per second that took 0.5 ms.
  Stacked::DoReadLatency(56888, 500'000);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 999u);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), 500'000);

  // Slow reads build a credit of at most one second...
  Stacked::DoReadLatency(0, 3'000'000'000);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), -1'000'000'000);
  // ...which later fast reads use up before any sleep.
  Stacked::DoReadLatency(56888, 0);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), 0);
  EXPECT_EQ(clock.sleeps.size(), 1u);

  // A debt of 10 ms or less is carried, never slept.
  Stacked::s_bytesPerSecond = 1000;
  Stacked::DoReadLatency(10, 0);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), 10'000'000);
  EXPECT_EQ(clock.sleeps.size(), 1u);
  Stacked::DoReadLatency(1, 0);
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[1], 11u);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), 0);

  // A fixed access time is slept on every read.
  Stacked::s_ReadAccessTimeMs = 3;
  Stacked::DoReadLatency(0, 0);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[2], 3u);
}

TEST_F(FreshStack, LatencyLayerTimesReadsThroughTheStack) {
  LatencySettings restore;
  TempDir dir;
  const std::string path = dir / "f";
  FileTest::WriteFile(path, std::string(56888, 'x'));
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenMustExist, record));
  SteppingClock clock(500'000);  // every read seems to take 0.5 ms
  InjectedClock inject(clock);
  Stacked::Push(&Stacked::s_latencystack);
  std::string buffer(56888, '\0');
  EXPECT_TRUE(File::Read(record, buffer.data(), 0, 56888));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 999u);
  EXPECT_EQ(Stacked::s_ReadTimeAccumulatorNs.load(), 500'000);
  EXPECT_TRUE(Stacked::Pop(&Stacked::s_latencystack));
  File::Close(record);
}

// ---- Streaming layer, shutdown and the streaming tables -------------------------

TEST_F(FreshStack, BelowStreamingSkipsTheStreamingLayer) {
  TempDir dir;
  ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  EXPECT_EQ(File::GetFilesystem<true>().get(), File::GetFilesystem<false>().get());
  Stacked::Push(&Stacked::s_streamstack);
  Stacked::Push(&Stacked::s_latencystack);
  EXPECT_EQ(File::GetFilesystem<false>()->source, &Stacked::s_latencystack);
  EXPECT_EQ(File::GetFilesystem<true>()->source, &Stacked::s_basestack);
  // The streaming layer passes what it does not serve to the layers below.
  EXPECT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  EXPECT_TRUE(Stacked::Pop(&Stacked::s_latencystack));
  EXPECT_TRUE(Stacked::Pop(&Stacked::s_streamstack));
}

TEST_F(FreshStack, ShutdownRunsThroughTheStackAndResets) {
  g_probeCalls.clear();
  TempDir dir;
  ASSERT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
  // Streaming layer over a probe over the live stack: the streaming layer
  // releases the lock-and-map object and passes the shutdown on.
  Stacked::Push(&kProbeTable);
  Stacked::Push(&Stacked::s_streamstack);
  ASSERT_NE(Stacked::LockAndMap::Get(), nullptr);
  Stacked::LockAndMap::Map()[7] = nullptr;
  System_File::Shutdown();
  ASSERT_EQ(g_probeCalls.size(), 1u);
  EXPECT_EQ(g_probeCalls[0].slot, 31);
  ASSERT_NE(Stacked::LockAndMap::Get(), nullptr);
  EXPECT_TRUE(Stacked::LockAndMap::Map().empty()) << "a new object after the release";
  Stacked::LockAndMap::Release();

  // The next use starts from a lazy stack; a second shutdown builds it,
  // shuts it down and resets again.
  EXPECT_EQ(Depth(*Stacked::GetStack()), 1);
  System_File::Shutdown();
  EXPECT_EQ(g_probeCalls.size(), 1u);
  EXPECT_EQ(Depth(*Stacked::GetStack()), 1);
  EXPECT_EQ(File::Exists(dir.path().c_str()), File::kIsDirectory);
}

// The module "Tarnwick::File" is registered by the library's static
// initialiser: at process exit its shutdown runs through the whole stack.
int g_exitPipe = -1;
bool ReportShutdown(const FileSystemPtr& self, FileParms* parms) {
  const char text[] = "shutdown";
  if (write(g_exitPipe, text, sizeof text - 1) != sizeof text - 1) return false;
  return Stacked::PassDown(self, parms);
}
constexpr FileSystem::Functions MakeReportingTable() {
  FileSystem::Functions table{};
  table.slots[Stacked::SlotOf(Stacked::kOpShutdown)] = &ReportShutdown;
  return table;
}
const FileSystem::Functions kReportingTable = MakeReportingTable();

TEST(FileModule, ShutsTheStackDownAtProcessExit) {
  const TestSupport::ForkedOutput child = TestSupport::RunForkedWriting([](int out) -> int {
    g_exitPipe = out;
    File::Exists("/");
    Stacked::Push(&kReportingTable);
    std::exit(0);  // static destruction gives the module's uses back
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.written, "shutdown");
}

TEST(LockAndMap, IsMadeOnceWhenThreadsArriveTogether) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    std::vector<Tarnwick::Lock::Mutex*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 8) {
        }
        seen[i] = Stacked::LockAndMap::Get();
      });
    }
    for (auto& thread : threads) thread.join();
    for (auto* mutex : seen) EXPECT_EQ(mutex, seen[0]);
    {
      Tarnwick::Lock::ScopedMutex hold(seen[0]);
      // Recursive, which the thread-safety analysis does not know of.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif
      Tarnwick::Lock::ScopedMutex again(seen[0]);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
      Stacked::LockAndMap::Map()[1] = nullptr;
    }
    Stacked::LockAndMap::Release();
    Stacked::LockAndMap::Release();  // nothing left: nothing happens
  }
}

TEST(InodeTables, ClearEmptiesAndShutdownDeletes) {
  System_File::ClearInodes();  // before the maps exist
  System_File::s_Inode = new System_File::InodeMap;
  System_File::s_InodeTracker = new System_File::InodeMap;
  (*System_File::s_Inode)["Data/a.kvl"] = 1;
  (*System_File::s_InodeTracker)["/w/data/a.kvl"] = 1;
  System_File::ClearInodes();
  ASSERT_NE(System_File::s_Inode, nullptr);
  EXPECT_TRUE(System_File::s_Inode->empty());
  EXPECT_TRUE(System_File::s_InodeTracker->empty());
  System_File::UsingInode::ShutdownProc();
  EXPECT_EQ(System_File::s_Inode, nullptr);
  EXPECT_EQ(System_File::s_InodeTracker, nullptr);
}
