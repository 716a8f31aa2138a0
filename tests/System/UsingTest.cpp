#include "Tarnwick/Using.h"

#include "Tarnwick/Thread.h"
#include "System/Using/SystemUsing.h"
#include "Support/Forked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using System_Using::Registry;
using System_Using::use;

namespace {

// The order in which the procedures below ran.
std::string g_shutdowns;

template <char Name>
void Record() {
  g_shutdowns += Name;
}

// The ids of a record's dependencies, in list order.
std::vector<int> DependencyIds(const use* record) {
  std::vector<int> ids;
  for (const System_Using::DependsNode* node = record->depends; node; node = node->next) ids.push_back(node->id);
  return ids;
}

// Each test works on a registry of its own; the process's registry holds
// the library's modules.
class UsingRegistry : public ::testing::Test {
 protected:
  void SetUp() override { g_shutdowns.clear(); }

  std::unique_ptr<Registry> registry_ = std::make_unique<Registry>();
};

}  // namespace

TEST_F(UsingRegistry, NamesAreInternedOnceWithIdsInOrderOfFirstMention) {
  Registry& r = *registry_;
  EXPECT_EQ(r.Find("Tarnwick::Memory"), nullptr);
  use* memory = r.Intern("Tarnwick::Memory");
  use* file = r.Intern("Tarnwick::File");
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(r.Intern("Tarnwick::Memory"), memory);
  EXPECT_EQ(r.Find("Tarnwick::Memory"), memory);
  EXPECT_EQ(memory->id, 0);
  EXPECT_EQ(file->id, 1);
  EXPECT_STREQ(file->name, "Tarnwick::File");
  EXPECT_EQ(memory->useCount, 0);
  EXPECT_EQ(memory->shutdown, &System_Using::RegisterNull);
  EXPECT_EQ(memory->depends, nullptr);
  EXPECT_EQ(r.Intern(nullptr), nullptr);

  // The name is copied: the caller's buffer may go.
  char buffer[] = "Transient";
  use* transient = r.Intern(buffer);
  buffer[0] = 'X';
  EXPECT_EQ(r.Find("Transient"), transient);
}

TEST_F(UsingRegistry, NameHashIsFnvWithThePrimeAsBasisAndNeverZero) {
  // Values computed independently of this implementation.
  EXPECT_EQ(Registry::Hash32(""), 16'777'619u);
  EXPECT_EQ(Registry::Hash32("Tarnwick::Memory"), 2'329'449'597u);
  EXPECT_EQ(Registry::Hash32("Tarnwick::Thread"), 183'396'262u);
  EXPECT_EQ(Registry::Hash32("Tarnwick::ThreadLocalStorage"), 3'605'409'486u);
}

TEST_F(UsingRegistry, NamesSharingAHashGetRecordsOfTheirOwn) {
  Registry& r = *registry_;
  ASSERT_EQ(Registry::Hash32("m179599"), Registry::Hash32("m362382"));
  use* first = r.Intern("m179599");
  use* second = r.Intern("m362382");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(r.Find("m362382"), second);
  EXPECT_EQ(r.Find("m179599"), first);
}

TEST_F(UsingRegistry, NextWalksTheUsedSlots) {
  Registry& r = *registry_;
  r.Intern("a");
  r.Intern("b");
  r.Intern("c");
  std::vector<int> ids;
  int index = 0;
  int16_t id;
  while (r.Next(index, id)) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(index, System_Using::kHashSlots);
}

TEST_F(UsingRegistry, ADependencyIsRecordedOnceAndNeverOnItself) {
  Registry& r = *registry_;
  r.DependsOn("a", "b");
  r.DependsOn("a", "b");
  r.DependsOn("a", "a");
  use* a = r.Find("a");
  use* b = r.Find("b");
  EXPECT_EQ(a->dependsCount, 1);
  EXPECT_EQ(DependencyIds(a), std::vector<int>{b->id});
  EXPECT_EQ(b->useCount, 1);
  EXPECT_EQ(a->useCount, 0);
}

TEST_F(UsingRegistry, AChainShutsDownInDependencyOrderEachOnce) {
  Registry& r = *registry_;
  // Mentioned last-first, so hash order and id order cannot produce the
  // dependency order by accident.
  r.Register("c", &Record<'c'>);
  r.Register("b", &Record<'b'>);
  r.Register("a", &Record<'a'>);
  r.DependsOn("a", "b");
  r.DependsOn("b", "c");
  for (const char* name : {"a", "b", "c"}) r.StartUsing(name);

  r.StopUsing("c");  // still used by b
  r.StopUsing("b");  // still used by a
  EXPECT_EQ(g_shutdowns, "");
  r.StopUsing("a");
  EXPECT_EQ(g_shutdowns, "abc");

  // Records stay; a procedure that has run is gone.
  use* a = r.Find("a");
  EXPECT_EQ(a->shutdown, nullptr);
  EXPECT_EQ(a->depends, nullptr);
  EXPECT_EQ(a->dependsCount, 0);
  r.StopUsing("a");
  r.ShutdownAny();
  EXPECT_EQ(g_shutdowns, "abc");
  EXPECT_EQ(a->useCount, -1);
}

TEST_F(UsingRegistry, ADiamondShutsItsSharedDependencyLast) {
  Registry& r = *registry_;
  r.Register("memory", &Record<'m'>);
  r.Register("file", &Record<'f'>);
  r.Register("log", &Record<'l'>);
  r.DependsOn("file", "memory");
  r.DependsOn("log", "memory");
  r.DependsOn("log", "file");
  for (const char* name : {"memory", "file", "log"}) r.StartUsing(name);
  r.StopUsing("memory");
  r.StopUsing("file");
  EXPECT_EQ(g_shutdowns, "");
  r.StopUsing("log");
  EXPECT_EQ(g_shutdowns, "lfm");
}

TEST_F(UsingRegistry, AModuleWithoutAProcedureStillGivesBackItsDependencies) {
  Registry& r = *registry_;
  r.Register("dependency", &Record<'d'>);
  r.DependsOn("holder", "dependency");  // "holder" keeps RegisterNull
  r.StartUsing("holder");
  r.StopUsing("holder");
  EXPECT_EQ(g_shutdowns, "d");
  EXPECT_EQ(r.Find("holder")->shutdown, nullptr);  // its null procedure ran
}

TEST_F(UsingRegistry, StoppingAnUnusedModuleShutsItDown) {
  Registry& r = *registry_;
  r.Register("never-started", &Record<'n'>);
  r.StopUsing("never-started");
  EXPECT_EQ(g_shutdowns, "n");
  EXPECT_EQ(r.Find("never-started")->useCount, -1);
}

namespace {
Registry* g_reentrant = nullptr;
// A procedure that gives back a use of its own, as a cache that holds a use
// of the memory module while it exists does.
void DropsItsOwnUse() {
  g_shutdowns += 'o';
  g_reentrant->StopUsing("inner");
}
}  // namespace

TEST_F(UsingRegistry, AProcedureMayUseTheRegistry) {
  Registry& r = *registry_;
  g_reentrant = &r;
  r.Register("outer", &DropsItsOwnUse);
  r.Register("inner", &Record<'i'>);
  r.StartUsing("inner");
  r.StartUsing("outer");
  r.StopUsing("outer");
  EXPECT_EQ(g_shutdowns, "oi");
}

TEST_F(UsingRegistry, BeyondTheTablesNamesAreIgnored) {
  Registry& r = *registry_;
  char name[16];
  for (int i = 0; i < System_Using::kMaxModules; ++i) {
    std::snprintf(name, sizeof name, "m%d", i);
    ASSERT_NE(r.Intern(name), nullptr) << name;
  }
  EXPECT_EQ(r.Intern("one-too-many"), nullptr);
  EXPECT_EQ(r.StartUsing("one-too-many"), nullptr);
  EXPECT_EQ(r.Register("one-too-many", &Record<'x'>), nullptr);
  r.StopUsing("one-too-many");
  r.DependsOn("m0", "one-too-many");
  EXPECT_EQ(r.Find("m0")->dependsCount, 0);
  EXPECT_EQ(r.Intern("m31")->id, 31);  // the ones in the table still answer
  EXPECT_EQ(g_shutdowns, "");
}

TEST_F(UsingRegistry, NamesBeyondTheNamesAreaAreIgnored) {
  Registry& r = *registry_;
  const std::string half(System_Using::kNamesSize / 2 - 1, 'a');
  ASSERT_NE(r.Intern(half.c_str()), nullptr);  // 511 bytes with its terminator
  const std::string rest(System_Using::kNamesSize / 2 - 1, 'b');
  ASSERT_NE(r.Intern(rest.c_str()), nullptr);  // exactly fills the area
  EXPECT_EQ(r.Intern("c"), nullptr);
}

TEST_F(UsingRegistry, BeyondTheDependencyPoolNoUseIsTaken) {
  Registry& r = *registry_;
  char module[8];
  char dependency[8];
  int recorded = 0;
  for (int i = 0; i < 16 && recorded < System_Using::kMaxDepends; ++i) {
    for (int j = 0; j < 16 && recorded < System_Using::kMaxDepends; ++j, ++recorded) {
      std::snprintf(module, sizeof module, "a%d", i);
      std::snprintf(dependency, sizeof dependency, "b%d", j);
      r.DependsOn(module, dependency);
    }
  }
  const int16_t before = r.Find("b0")->useCount;
  r.DependsOn("a15", "b0");  // a new pair, but no node is left
  EXPECT_EQ(r.Find("b0")->useCount, before);
  EXPECT_EQ(DependencyIds(r.Find("a15")), std::vector<int>{});
}

TEST_F(UsingRegistry, RacingUsersLeaveExactCountsAndOneShutdown) {
  Registry& r = *registry_;
  static std::atomic<int> shutdowns;
  shutdowns = 0;
  r.Register("shared", [] { ++shutdowns; });
  r.StartUsing("shared");  // held until every thread is done
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&r, t] {
      char name[16];
      std::snprintf(name, sizeof name, "user%d", t);
      r.DependsOn(name, "shared");
      r.StartUsing(name);
      for (int i = 0; i < 500; ++i) {
        r.StartUsing("shared");
        r.StopUsing("shared");
      }
      r.StopUsing(name);  // its shutdown gives back its use of "shared"
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(r.Find("shared")->useCount, 1);
  EXPECT_EQ(shutdowns, 0);
  r.StopUsing("shared");
  EXPECT_EQ(shutdowns, 1);
}

// ---- The process's registry and the static initialiser ---------------------

TEST(UsingLibrary, StaticInitialisationRegisteredTheLibraryModules) {
  Registry& r = System_Using::GlobalRegistry();
  use* memory = r.Find("Tarnwick::Memory");
  use* thread = r.Find("Tarnwick::Thread");
  use* tls = r.Find("Tarnwick::ThreadLocalStorage");
  use* global = r.Find("Tarnwick::Using::GlobalUse");
  use* file = r.Find("Tarnwick::File");
  ASSERT_TRUE(memory && thread && tls && global && file);
  EXPECT_EQ(DependencyIds(thread), std::vector<int>{memory->id});
  EXPECT_EQ(DependencyIds(tls), (std::vector<int>{thread->id, memory->id}));
  EXPECT_EQ(DependencyIds(global), (std::vector<int>{file->id, memory->id}));
  for (use* module : {memory, thread, tls, global}) {
    EXPECT_GE(module->useCount, 1) << module->name;
    EXPECT_NE(module->shutdown, nullptr) << module->name;
  }
  // The thread system was started on this thread.
  EXPECT_TRUE(Tarnwick::Thread::IsMainThread());
}

TEST(UsingLibrary, ScopedUseAndStartStopOnTheProcessRegistry) {
  g_shutdowns.clear();
  Tarnwick::Using::Register("test.scoped", &Record<'s'>);
  {
    Tarnwick::Using::ScopedUse use("test.scoped");
    Tarnwick::Using::StartUsing("test.scoped");
    Tarnwick::Using::StopUsing("test.scoped");
    EXPECT_EQ(g_shutdowns, "");
  }
  EXPECT_EQ(g_shutdowns, "s");
}

TEST(UsingLibrary, AFailedStartGivesTheUseBackAtOnce) {
  g_shutdowns.clear();
  {
    System_Using::Registration registration("test.failing-start", &Record<'f'>, {"Tarnwick::Memory"},
                                            [] { return false; });
    EXPECT_EQ(g_shutdowns, "f");
  }
  EXPECT_EQ(g_shutdowns, "f");  // the destructor has nothing left to give back
}

namespace {

int g_exitPipe = -1;

void WriteToExitPipe(char c) {
  if (write(g_exitPipe, &c, 1) != 1) std::abort();
}

struct MainThreadObject {
  ~MainThreadObject() { WriteToExitPipe('T'); }
};
Tarnwick::Thread::TLSSlot g_mainThreadObject;

}  // namespace

TEST(UsingLibrary, AtExitModulesShutDownInDependencyOrderEachOnce) {
  const TestSupport::ForkedOutput child = TestSupport::RunForkedWriting([](int out) -> int {
    g_exitPipe = out;
    // A module that uses thread-local storage, held by an object made after
    // static initialisation (so destroyed before the library's own).
    namespace Using = Tarnwick::Using;
    Using::Register("test.usesTLS", [] { WriteToExitPipe('U'); });
    Using::DependsOn("test.usesTLS", "Tarnwick::ThreadLocalStorage");
    static Using::ScopedUse holder("test.usesTLS");
    // A module that the thread system needs: it shuts down after it.
    Using::Register("test.neededByThread", [] { WriteToExitPipe('N'); });
    Using::DependsOn("Tarnwick::Thread", "test.neededByThread");
    // The main thread's thread-local object: destroyed when thread-local
    // storage shuts down.
    using Object = Tarnwick::Thread::LocalObject<MainThreadObject>;
    Tarnwick::Thread::RegisterLocalStorage(g_mainThreadObject, &Object::New, nullptr, &Object::Delete);
    std::exit(0);
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.written, "UTN");
}
