// What the agent client, the installer, streaming, versions, crash reporting
// and analytics rely on of the core library's system services, one test per
// group of calls, exercised the way those callers use them. Where the
// callers' description and the core's own contract part ways, the core's
// contract is the one checked (and named in the test).
#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/NamedPipe.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/STL.h"
#include "Tarnwick/String.h"
#include "Tarnwick/StringConversion.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"
#include "Tarnwick/URL.h"
#include "Tarnwick/Using.h"
#include "Tarnwick/Util/BitField.h"
#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"
#include "Tarnwick/Util/Hash.h"
#include "Tarnwick/Util/ThreadSafeQueue.h"

#include "Httpd.h"
#include "Support/Files.h"
#include "Support/UnusedPort.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace String = Tarnwick::String;
namespace File = Tarnwick::File;
namespace Lock = Tarnwick::Lock;
namespace Thread = Tarnwick::Thread;
namespace Time = Tarnwick::Time;
namespace Process = Tarnwick::Process;
namespace URL = Tarnwick::URL;
namespace Util = Tarnwick::Util;

}  // namespace

TEST(CoreServices, StringsAndPaths) {
  const std::string longText(2000, 'x');
  // The buffer holds 1024 characters with the terminator, so 1023 of the 2000 remain.
  Tarnwick::String::QuickFormat<1024> quick("%s", longText.c_str());
  EXPECT_EQ(std::strlen(quick), 1023u) << "cut to 1023 characters";
  char buffer[64];
  const char* wideFormat = "%I64d|%d";  // not a literal: the compiler would refuse "%I64"
  // -5000000000 does not fit in 32 bits, so a conversion that read too few bytes would show. The 7
  // behind it shows that the following argument is still read from the right place.
  String::Format(buffer, sizeof buffer, wideFormat, static_cast<long long>(-5000000000), 7);
  EXPECT_STREQ(buffer, "-5000000000|7") << "%I64 reads as %ll";
  // A size of 6 leaves room for 5 characters and the terminator.
  String::Format(buffer, 6, "%s", "abcdefgh");
  EXPECT_STREQ(buffer, "abcde");

  EXPECT_EQ(String::Copy(buffer, "agent", sizeof buffer), 5u);
  // The buffer still holds "agent" here, so the empty result below shows that a null source clears
  // the target instead of leaving it alone.
  EXPECT_EQ(String::Copy(buffer, nullptr, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  String::Copy(buffer, "abc", sizeof buffer);
  // The size is that of the whole buffer, not of the room left: "abc", two more characters and the
  // terminator make 6.
  String::Append(buffer, "defgh", 6);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(String::Length(nullptr), 0u);
  // Two null pointers do not count as equal texts, so a caller cannot use Equal to find that both
  // are missing.
  EXPECT_FALSE(String::Equal(nullptr, nullptr));
  EXPECT_TRUE(String::EqualI("SETUP.app", "setup.APP"));
  // Only the first 6 characters are compared; the seventh, X against y, would differ.
  EXPECT_TRUE(String::EqualI("vantorX", "VANTORy", 6));
  EXPECT_EQ(String::CompareI("Abc", "aBd", 2), 0);
  EXPECT_NE(String::CompareI("ab", "abc", 3), 0) << "a shorter text differs at its end";

  const char* path = "/Apps/Vantor/Agent.app";
  EXPECT_STREQ(String::FindI(path, "/apps/vantor/"), path);
  EXPECT_STREQ(String::FindReverse(path, '/'), "/Agent.app");
  // The first five characters are "/Apps", and the next slash has index 5. Only the leading slash
  // is in reach, so the result is the start of the path; the pointers themselves are compared.
  EXPECT_EQ(String::FindReverse(path, '/', 5), path) << "within the first five characters";
  EXPECT_EQ(String::FindReverse(static_cast<const char*>(nullptr), '/'), nullptr);
  EXPECT_STREQ(String::FindInSet("enUS\r\nx", "\r\n"), "\r\nx");
  EXPECT_STREQ(String::FindPathSeparator("a\\b/c"), "\\b/c");
  // A writable array, because ToLower changes the text in place.
  char lower[] = "AbC-1";
  EXPECT_STREQ(String::ToLower(lower), "abc-1");

  char joined[64] = "base";
  // The target is also the first input, and the double slash at the join must shrink to one. The
  // next join builds on this result in the same way.
  String::JoinPath(joined, sizeof joined, joined, "//Apps/Vantor/Agent");
  String::JoinPath(joined, sizeof joined, joined, "/Agent.app");
  EXPECT_STREQ(joined, "base/Apps/Vantor/Agent/Agent.app") << "the buffer may be an input";
  // An empty first part adds no separator: the result is "x" and not "/x".
  String::JoinPath(joined, sizeof joined, "", "x");
  EXPECT_STREQ(joined, "x");
  // The core's own contract: the result follows the first part's separator
  // style (the callers only ever join "/" paths).
  String::JoinPath(joined, sizeof joined, "a\\b", "/c/d");
  EXPECT_STREQ(joined, "a\\b\\c\\d");

  char folder[64];
  char name[64];
  String::SplitPath("/x/Agent.app", folder, sizeof folder, name, sizeof name);
  EXPECT_STREQ(folder, "/x/") << "the core keeps the folder's trailing separator";
  EXPECT_STREQ(name, "Agent.app");
  char converted[64];
  EXPECT_STREQ(String::MakeUnivPath("C:\\a\\b", converted, sizeof converted), "C:/a/b");
  EXPECT_STREQ(String::MakeNativePath("a\\b", converted, sizeof converted), "a/b");
  EXPECT_STREQ(String::MakeBackslashPath("a/b", converted, sizeof converted), "a\\b");
  EXPECT_STREQ(String::FindExtension("/a.b/Agent.app"), "app");
  // The dot in the folder "a.b" must not be taken for the start of an extension. Without one the
  // result is an empty text, not null.
  EXPECT_STREQ(String::FindExtension("/a.b/Agent"), "");
  EXPECT_STREQ(String::FindExtensionWithLeadingDot("/x/setup.DEBUG"), ".DEBUG");
  char trailing[16] = "a/b/";
  String::StripTrailingSeparator(trailing);
  EXPECT_STREQ(trailing, "a/b");
  // The array is larger than its text because the call appends a separator in place.
  char forced[16] = "a\\b";
  String::ForceTrailingSeparator(forced, sizeof forced, 0);
  EXPECT_STREQ(forced, "a\\b\\") << "with 0, the separator the text uses";

  Tarnwick::StringConversion_Passthrough::ToNative native("/x/y");
  EXPECT_STREQ(native, "/x/y");
  using Key = Tarnwick::STL::KeyString_<true>;
  // Equality and order must both ignore case. If "a" sorted before "A", a sorted container would
  // keep two entries for keys that compare equal.
  EXPECT_TRUE(Key("Vantor") == Key("vANTOR"));
  EXPECT_FALSE(Key("a") < Key("A"));
}

TEST(CoreServices, Memory) {
  auto* zeroed = static_cast<unsigned char*>(Tarnwick::Memory::Allocate(4096, 1, __FILE__, __LINE__, "contract"));
  ASSERT_NE(zeroed, nullptr);
  // ASSERT stops at the first byte that is not zero and prints its index, instead of reporting up
  // to 4096 failures.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  Tarnwick::Memory::Free(zeroed);

  // The core's own contract: 1 when this process made the region (it must
  // fill it in), 2 when it was in use already, 0 on failure.
  const std::string name = "/tarnwick-contract-" + std::to_string(getpid());
  Tarnwick::Memory::MemoryMappingHandle* first = nullptr;
  Tarnwick::Memory::MemoryMappingHandle* second = nullptr;
  EXPECT_EQ(Tarnwick::Memory::CreateMemoryMapping(name.c_str(), 4096, first), 1);
  EXPECT_EQ(Tarnwick::Memory::CreateMemoryMapping(name.c_str(), 4096, second), 2);
  // Must stop here when a handle is missing, since the next lines write and read through both
  // mappings.
  ASSERT_TRUE(first && second);
  // Written through one handle and read through the other, which shows that both reach the same
  // memory and not two regions of one name.
  static_cast<char*>(Tarnwick::Memory::GetMemoryMappedAddress(first))[0] = 'k';
  EXPECT_EQ(static_cast<char*>(Tarnwick::Memory::GetMemoryMappedAddress(second))[0], 'k');
  // Both handles must be deleted before the name is free. The creation below would return 2 if a
  // user or the name were left over.
  Tarnwick::Memory::DeleteMemoryMapping(second);
  Tarnwick::Memory::DeleteMemoryMapping(first);
  Tarnwick::Memory::MemoryMappingHandle* again = nullptr;
  EXPECT_EQ(Tarnwick::Memory::CreateMemoryMapping(name.c_str(), 4096, again), 1) << "the last user removed it";
  Tarnwick::Memory::DeleteMemoryMapping(again);
}

namespace {

// Reports its deletion in a counter outside itself, because the object cannot be asked once it is
// gone. The counter must outlive it.
struct Counted : Lock::RefCounted {
  explicit Counted(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~Counted() override { ++deleted_; }
  std::atomic<int>& deleted_;
};

// Runs on a second thread. The wait of 0 makes the attempt return at once; a blocking one would
// deadlock, as the test holds the mutex while it waits for this thread to end.
uint32_t HoldFor(void* argument) {
  auto& mutex = *static_cast<Lock::Mutex*>(argument);
  return Lock::MutexEnter(0, mutex) ? 1 : 0;  // taken by the test's thread: never free at once
}

// Has the plain function signature DoOnce takes, so the counter travels as the untyped argument.
void CountCall(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

}  // namespace

// The mutex is entered twice on purpose, which the static analysis (made for
// code that takes a lock once) cannot follow.
void EnterRecursively(Lock::Mutex& mutex) TW_NO_THREAD_SAFETY_ANALYSIS {
  Lock::MutexEnter(mutex);
  Lock::MutexEnter(mutex);  // the holder may enter again
  Thread::ThreadRecord* other = nullptr;
  ASSERT_TRUE(Thread::Create(&HoldFor, &mutex, other, "contract lock", 0, 0));
  // The result is read only after the thread has ended and before Close gives up its record.
  Thread::WaitForever(other);
  EXPECT_EQ(other->result, 0u) << "a held mutex is not free to another thread";
  Thread::Close(other);
  // Each of the two enters needs its own leave.
  Lock::MutexLeave(mutex);
  Lock::MutexLeave(mutex);
  {
    // With false the mutex is neither entered nor left; with true it is held to the end of this
    // block. Both forms must leave the count balanced for the check below.
    Lock::ConditionalScopedMutex skipped(mutex, false);
    Lock::ConditionalScopedMutex taken(mutex, true);
  }
  // A successful attempt enters the mutex, so it has to be left once more.
  EXPECT_NE(Lock::MutexEnter(0, mutex), nullptr) << "free again once left as often as entered";
  Lock::MutexLeave(mutex);
}

TEST(CoreServices, LocksEventsAndCounts) {
  Lock::RMutex recursive;
  EnterRecursively(recursive.mutex);

  // Both calls share this record, which is how the second one knows that the function has run.
  static Lock::DoOnceData once;
  std::atomic<int> calls{0};
  Lock::DoOnce(once, &CountCall, &calls);
  Lock::DoOnce(once, &CountCall, &calls);
  EXPECT_EQ(calls.load(), 1);

  Lock::REvent event;
  // A new event carries no signal, and a wait of 0 only asks for one.
  EXPECT_FALSE(Lock::EventWait(0, event.event));
  Lock::EventSet(event.event);
  Lock::EventSet(event.event);  // never more than one pending signal
  // This wait uses up the signal. Had the two sets been counted, the next wait would succeed as
  // well instead of running out.
  EXPECT_TRUE(Lock::EventWait(0, event.event));
  EXPECT_FALSE(Lock::EventWait(20, event.event));
  Lock::EventSet(event.event);
  EXPECT_TRUE(Lock::EventWaitForever(event.event));

  std::atomic<int32_t> count{0};
  // Increment and Decrement return the value after the change: 1, then 0.
  EXPECT_EQ(Lock::Atomic::Increment(&count), 1);
  EXPECT_EQ(Lock::Atomic::Decrement(&count), 0);
  std::atomic<int> deleted{0};
  auto* object = new Counted(deleted);
  // A new object starts at 0, so its creator holds no reference yet. The two increments take the
  // count to 2, and the releases bring it to 1 and then 0.
  EXPECT_EQ(object->count, 0);
  Lock::Atomic::Increment(&object->count);
  Lock::Atomic::Increment(&object->count);
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(deleted.load(), 0);
  // The object is gone after this call; from here on only the outside counter may be looked at.
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(deleted.load(), 1) << "deleted with its last reference";
}

namespace {

// Filled in by the new thread and read by the test after WaitForever, so it needs no lock. The
// local pointer refers to storage that is deleted when the thread ends, so the test must not
// follow it.
struct ThreadFacts {
  Thread::ThreadRecord* seen = nullptr;
  std::string name;
  int* local = nullptr;
};

Thread::TLSSlot s_slot;
// At file scope because the deleting lambda captures nothing and can reach only such variables.
std::atomic<int> s_localsDeleted{0};

uint32_t Observe(void* argument) {
  auto& facts = *static_cast<ThreadFacts*>(argument);
  facts.seen = Thread::CurrentThread();
  // Null asks for the calling thread's own name; the test later asks for the same name through the
  // record.
  facts.name = Thread::GetDebugName(nullptr);
  facts.local = static_cast<int*>(Thread::RegisterLocalStorage(
      s_slot, [](void*) -> void* { return new int(41); }, nullptr,
      [](void* value) {
        delete static_cast<int*>(value);
        ++s_localsDeleted;
      }));
  // The second call passes no functions to make an object, so it has to return the one from the
  // first call. The thread's result is 7 only when both pointers are the same and not null.
  return facts.local && facts.local == Thread::RegisterLocalStorage(s_slot, nullptr, nullptr, nullptr) ? 7 : 0;
}

}  // namespace

TEST(CoreServices, Threads) {
  ThreadFacts facts;
  Thread::ThreadRecord* record = nullptr;
  ASSERT_TRUE(Thread::Create(&Observe, &facts, record, "Policy Handler Thread", 0, 0));
  EXPECT_TRUE(Thread::WaitForever(record));
  // The thread has ended, but its record stays readable until Close, so the result and the name
  // can still be checked.
  EXPECT_FALSE(Thread::Exists(record));
  EXPECT_EQ(record->result, 7u) << "the slot's object is made once per thread";
  EXPECT_EQ(facts.seen, record);
  EXPECT_EQ(facts.name, "Policy Handler Thread");
  EXPECT_STREQ(Thread::GetDebugName(record), "Policy Handler Thread");
  // Polled, so that the test does not depend on the deletion being finished at the moment the wait
  // returns.
  EXPECT_TRUE(TestSupport::Eventually([] { return s_localsDeleted.load() == 1; }))
      << "deleted when its thread ends";
  Thread::Close(record);
  EXPECT_TRUE(Thread::WaitForever(nullptr));
  // Starts out as a pointer that is not null, so that a null afterwards must come from
  // CurrentThread. The closed record's address is only overwritten, not followed.
  Thread::ThreadRecord* foreign = record;
  std::thread([&foreign] { foreign = Thread::CurrentThread(); }).join();
  EXPECT_EQ(foreign, nullptr) << "a thread the library did not make has no record";
}

TEST(CoreServices, Time) {
  constexpr int64_t kEpoch2000 = 946684800;  // seconds from 1970 to 2000
  const int64_t now = Time::GetTimestamp();
  // std::time gives whole seconds and so lags by up to one second; the margin of five seconds
  // below covers that and a slow machine.
  const int64_t expected = (static_cast<int64_t>(std::time(nullptr)) - kEpoch2000) * 1'000'000'000;
  EXPECT_LT(std::llabs(now - expected), int64_t{5'000'000'000}) << "nanoseconds since 2000-01-01 UTC";

  Time::TimeRec rec{};
  // 86,400 seconds are one day, which leads to January 2. The remaining 3,723 seconds are 3,600 +
  // 120 + 3, so 01:02:03, and 123 nanoseconds are left over.
  Time::BreakTime(int64_t{86'400} * 1'000'000'000 + 3'723'000'000'123, rec);  // 2000-01-02 01:02:03
  EXPECT_EQ(rec.year, 2000);
  EXPECT_EQ(rec.month, 1);
  EXPECT_EQ(rec.day, 2);
  EXPECT_EQ(rec.hour, 1);
  EXPECT_EQ(rec.minute, 2);
  EXPECT_EQ(rec.second, 3);
  EXPECT_EQ(rec.nanosecond, 123);
  // MakeTime must undo BreakTime down to the nanosecond.
  EXPECT_EQ(Time::MakeTime(rec), int64_t{86'400} * 1'000'000'000 + 3'723'000'000'123);

  const uint32_t ms = Time::Milliseconds();
  const uint64_t us = Time::Microseconds();
  const uint32_t s = Time::Seconds();
  usleep(20'000);
  // The 32-bit counter may wrap between the two readings. Unsigned subtraction still gives the
  // distance: from 0xFFFFFFF0 to 0x10 is 32.
  EXPECT_GE(static_cast<uint32_t>(Time::Milliseconds() - ms), 20u) << "differences are taken unsigned";
  EXPECT_GE(Time::Microseconds() - us, 20'000u);
  // 20 milliseconds need not reach the next full second, so only going backwards is ruled out.
  EXPECT_GE(Time::Seconds(), s);
}

TEST(CoreServices, Processes) {
  char path[Process::kPathSize];
  char directory[Process::kPathSize];
  ASSERT_TRUE(Process::GetProcessPath(path, sizeof path));
  ASSERT_TRUE(Process::GetProcessDirectory(directory, sizeof directory));
  // rfind from position 0 tests for a prefix: the process path must begin with the directory.
  EXPECT_EQ(std::string(path).rfind(directory, 0), 0u) << "the folder holds the application";
  EXPECT_FALSE(Process::GetProcessPath(nullptr, 10));
  char shared[Process::kPathSize];
  // The size passed is what counts: 100 is refused whatever the array really holds.
  EXPECT_FALSE(Process::GetSharedDataPath(shared, 100)) << "needs a buffer of at least 1024";
  EXPECT_EQ(Process::GetCurrentProcessID(), getpid());

  char temp[Process::kPathSize];
  ASSERT_TRUE(Process::CreateTempDirectory("contract", temp, sizeof temp));
  EXPECT_EQ(File::Exists(temp), File::kIsDirectory);

  // A child started with one argument that holds line feeds gets it as one
  // argument (the agent's relaunch relies on it), when it is not started
  // elevated: an elevated launch splits arguments at line feeds, and a
  // process running as root launches elevated unless told otherwise.
  const std::string script = TestSupport::WriteScript(std::string(temp) + "/child",
                                                      "printf '%s|%d' \"$1\" \"$#\" > \"$(dirname \"$0\")/seen\"");
  Process::LaunchParms parms;
  // One element with two line feeds in it. Splitting it would give the child three arguments.
  parms.args.emplace_back("--locale=enUS\n--session=abc\n--switcherbeta");
  parms.privileges = Process::kPrivilegesNever;
  ASSERT_TRUE(Process::LaunchChildProcess(script.c_str(), &parms, nullptr));
  const std::string seen = std::string(temp) + "/seen";
  // Waits for the bar and not for the file, because the shell creates the file empty before printf
  // writes to it.
  ASSERT_TRUE(TestSupport::Eventually([&] { return TestSupport::ReadFile(seen).find('|') != std::string::npos; }));
  // The 1 behind the bar is the child's argument count, which proves that the text arrived in one
  // piece.
  EXPECT_EQ(TestSupport::ReadFile(seen), "--locale=enUS\n--session=abc\n--switcherbeta|1");
  EXPECT_TRUE(File::RemoveDirectoryAndContents(temp, false));
}

namespace {

// Marks folders with a trailing "/" so that one list of names also shows each entry's kind. The
// context is the vector handed to ProcessDirFast.
bool CollectEntry(const File::ProcessDirParms& parms) {
  auto& names = *static_cast<std::vector<std::string>*>(parms.context);
  names.push_back(std::string(parms.name) + (parms.isDirectory ? "/" : ""));
  return true;
}

}  // namespace

TEST(CoreServices, FilesAndTheErrorStack) {
  TestSupport::TempDir folder;
  const std::string path = folder / "Agent.dat";
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(path.c_str(), 0xC0F, record));  // new, read and write
  ASSERT_TRUE(File::Write(record, "1119", 4));
  // Cuts the four bytes "1119" to three, which is why "111" is read back below.
  ASSERT_TRUE(File::SetEOF(record, 3, File::kFromStart));
  ASSERT_TRUE(File::Close(record));
  // The failed open must leave the file alone, so its contents are checked right after.
  EXPECT_FALSE(File::Open(path.c_str(), 0xC0F, record)) << "0xC0F fails when the file exists";
  EXPECT_EQ(TestSupport::ReadFile(path), "111");

  ASSERT_TRUE(File::Open(path.c_str(), 0x100F, record));  // an existing file, read and write
  // Goes in as the number of bytes wanted and comes back as the number read.
  int32_t count = 2;
  char two[2];
  ASSERT_TRUE(File::Read(record, two, 1, &count));
  EXPECT_EQ(count, 2);
  File::FileInfo info{};
  ASSERT_TRUE(File::GetFileInfo(record, &info));
  EXPECT_EQ(info.size, 3);
  ASSERT_TRUE(File::Close(record));
  EXPECT_FALSE(File::Open((folder / "missing").c_str(), 0x1005, record));
  // Read directly after the failed open, before another file call can change the last error.
  EXPECT_EQ(File::GetLastError(), File::kErrorOpenFailed);

  void* data = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(Tarnwick::File::LoadFile(path.c_str(), data, &size, 4));
  // The size counts the file's three bytes and leaves out the terminator, on which the string
  // comparison below relies.
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(static_cast<char*>(data), "111") << "terminated behind the bytes";
  Tarnwick::File::UnloadFile(data);

  const std::string nested = folder / "a/b/c";
  // Neither "a" nor "a/b" exists yet, so the call has to make the whole chain.
  EXPECT_TRUE(File::CreateDirectory(nested.c_str(), true, false));
  EXPECT_EQ(File::Exists(nested.c_str()), File::kIsDirectory);
  EXPECT_EQ(File::Exists(path.c_str()), File::kIsFile);
  EXPECT_EQ(File::Exists(nullptr), File::kMissing);
  EXPECT_FALSE(File::CreateDirectory(path.c_str(), true, false)) << "a file of that name";
  EXPECT_TRUE(File::Move(path.c_str(), (folder / "a/moved.dat").c_str()));
  std::vector<std::string> names;
  EXPECT_TRUE(File::ProcessDirFast((folder / "a").c_str(), &names, &CollectEntry, false));
  // Directories list their entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  // The folder "c" inside "b" is missing from the list, which shows that the listing does not
  // descend.
  EXPECT_EQ(names, (std::vector<std::string>{"b/", "moved.dat"}));
  EXPECT_GT(File::GetFreeSpace(nested.c_str()), 0);
  EXPECT_FALSE(File::CheckSparseFileSupport(folder.path().c_str()));
  EXPECT_TRUE(File::RemoveDirectoryAndContents((folder / "a").c_str(), false));
  EXPECT_EQ(File::Exists((folder / "a").c_str()), File::kMissing);

  // Preallocation the slow way writes zeros block by block and may be
  // cancelled from its progress callback.
  const std::string partial = folder / "partial.bin";
  ASSERT_TRUE(File::Open(partial.c_str(), 0x4403, record));
  File::PreallocParms parms;
  parms.size = 3'000'000;
  int blocks = 0;
  // Counts through the context pointer, as a lambda without captures can serve as a plain
  // function. The limit of 100 is far above the three calls expected, so it only stops a run that
  // goes wrong.
  parms.callback = [](int64_t, void* context) { return ++*static_cast<int*>(context) < 100; };
  parms.context = &blocks;
  EXPECT_TRUE(File::Preallocate(record, &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocZeroFilled);
  EXPECT_EQ(TestSupport::FileSize(partial), 3'000'000);
  // Three blocks for 3,000,000 bytes mean a block of at least 1,000,000 and less than 1,500,000
  // bytes.
  EXPECT_EQ(blocks, 3) << "one call per block of the clamped block size";
  // Larger than the file already is, so there is work left to cancel when the callback returns
  // false.
  parms.size = 9'000'000;
  parms.callback = [](int64_t, void*) { return false; };
  EXPECT_FALSE(File::Preallocate(record, &parms));
  EXPECT_EQ(parms.outcome, File::kPreallocCancelled);
  ASSERT_TRUE(File::Close(record));

  // The failed calls above may have left entries, so the stack is emptied before its order is
  // checked.
  File::SetLastErrorStack(nullptr);
  File::AddToLastErrorStack(404, "Transport - HTTP 404", 21);
  File::AddToLastErrorStack(7, "manifest", 20);
  Tarnwick::Debug::ErrorStackRecord* stack = File::GetLastErrorStack();
  ASSERT_NE(stack, nullptr);
  // The entry with code 7 was added last and stands at the head; the 404 lies behind it, so the
  // searches for category 21 have to walk past the first entry.
  EXPECT_EQ(stack->code, 7) << "newest first";
  EXPECT_TRUE(Tarnwick::Debug::ErrorStackRecord::FindCategory(stack, 21));
  Tarnwick::Debug::ErrorStackRecord* http =
      Tarnwick::Debug::ErrorStackRecord::FindFirstCategory(stack, 21, nullptr, nullptr);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->code, 404);
  EXPECT_NE(std::string(stack->stackText).find("err=7 text=manifest"), std::string::npos) << stack->stackText;
  // The pointers taken from the stack above are not used after this call.
  File::SetLastErrorStack(nullptr);
  EXPECT_EQ(File::GetLastErrorStack(), nullptr);
}

TEST(CoreServices, Log) {
  TestSupport::TempDir folder;
  // A class of its own, so that the folder and the disabling set here do not touch the other
  // classes' logs.
  const int32_t logClass = Tarnwick::Log::NewClass();
  ASSERT_GE(logClass, 5);
  Tarnwick::Log::SetPref(logClass, Tarnwick::Log::kPrefLogDir, folder.path().c_str());
  Tarnwick::Log::Printf(logClass, "agentclient.log", "Transport changed to %s.\n", "NAMEDPIPE");
  // Set between the two prints, so only the second is silenced; the first must still be in the
  // file.
  Tarnwick::Log::SetPref(logClass, Tarnwick::Log::kPrefDisabled, true);
  Tarnwick::Log::Printf(logClass, "agentclient.log", "not written\n");
  // The file is read back next, so lines still held in memory have to be written out first.
  Tarnwick::Log::Flush(logClass);
  const std::string text = TestSupport::ReadFile(folder / "agentclient.log");
  const size_t line = text.find("Transport changed to NAMEDPIPE.\n");
  ASSERT_NE(line, std::string::npos) << text;
  // Makes room for the prefix a requirement, and also keeps the index below from going under zero
  // when the message stands at the start of the file.
  ASSERT_GE(line, 14u);
  EXPECT_EQ(text[line - 1], ' ') << "behind the time prefix";
  EXPECT_EQ(text.find("not written"), std::string::npos) << "preference 3 silences the class";
}

namespace {

// One exchange's client side, as the agent's socket transport drives it.
class OneRequest : public Tarnwick::NamedPipe::Dispatcher {
 public:
  explicit OneRequest(std::string name) : name_(std::move(name)) {}
  // A reply may come in several pieces; the exchange counts as complete when the last one has been
  // added.
  void HandleIncomingMessage(const char* data, unsigned long size, bool last) override {
    reply.append(data, size);
    if (last) sent_ = true;
  }
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    message = "GET";
    // Cleared with each request, so that an earlier reply cannot end the wait for this one.
    sent_ = false;
    asked_ = true;
    return true;
  }
  // Runs on until the request has been asked for and the last piece of its reply has arrived.
  // Testing the reply alone would not show whether a request was made.
  bool ContinueRunning() const override { return !asked_ || !sent_; }
  const char* GetPipeName() const override { return name_.c_str(); }
  // Keeps the formatted lines so that the test can compare the exact error text. A line longer
  // than 511 characters is cut.
  void Log(const char* format, ...) override {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    lines.push_back(line);
  }

  std::string reply;
  std::vector<std::string> lines;

 private:
  // Held as a copy, so the pointer from GetPipeName stays valid as long as the dispatcher.
  std::string name_;
  bool asked_ = false;
  bool sent_ = false;
};

// Answers one request with "ok".
class OneReply : public Tarnwick::NamedPipe::Dispatcher {
 public:
  explicit OneReply(std::string name) : name_(std::move(name)) {}
  void HandleIncomingMessage(const char*, unsigned long, bool) override {}
  bool NextOutgoingMessage(Tarnwick::string& message) override {
    message = "ok";
    answered = true;
    return true;
  }
  // Asked by the serving thread while the test's thread sets the flag, hence the atomic.
  bool ContinueRunning() const override { return !stop.load(); }
  const char* GetPipeName() const override { return name_.c_str(); }
  void Log(const char*, ...) override {}

  std::atomic<bool> answered{false};
  std::atomic<bool> stop{false};

 private:
  std::string name_;
};

}  // namespace

TEST(CoreServices, NamedPipes) {
  TestSupport::TempDir folder;
  const std::string name = folder / "Agent.app.1119.pipe";
  OneReply server(name);
  Thread::ThreadRecord* serving = nullptr;
  ASSERT_TRUE(Tarnwick::NamedPipe::StartPipeServer(&server, serving));
  // The server runs on its own thread and makes the pipe some time after the start. A client that
  // came earlier would fail to connect, as the last part of this test shows.
  ASSERT_TRUE(TestSupport::Eventually([&] { return TestSupport::PathExists(name); }));
  OneRequest client(name);
  // Runs the client on the test's own thread, so the reply is complete when the call returns.
  EXPECT_EQ(Tarnwick::NamedPipe::PipeClientRoutine(&client), 0u) << "0 after a completed exchange";
  EXPECT_EQ(client.reply, "ok");
  // The order matters: ask the server to stop, wait for its thread, then close the record. The
  // thread uses the dispatcher on this stack and must end before it goes away.
  server.stop = true;
  Thread::WaitForever(serving);
  Thread::Close(serving);

  OneRequest lost(folder / "nobody.pipe");
  EXPECT_EQ(Tarnwick::NamedPipe::PipeClientRoutine(&lost), 0xFFFFFFFFu) << "all bits set on failure";
  // Comparing the whole list also checks that exactly one line was logged. Errno 2 says that the
  // path does not exist.
  EXPECT_EQ(lost.lines,
            std::vector<std::string>{"Error connecting pipe (" + (folder / "nobody.pipe") + "). Errno: 2\n"});
}

namespace {

// The status check's callback, as the agent client writes it.
class StatusCallback : public URL::DownloadCallback {
 public:
  bool ReceivedData(const void* data, int64_t length) override {
    ++receivedCalls;
    body.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
  }
  void Completed(Status completed) override { status = completed; }
  void GetHTTPStatusCode(int32_t code) override { http = code; }
  const URL::HeaderMap* GetCustomHeaders() override { return &headers; }
  bool ShouldBlock() override { return true; }
  // True only when Completed has already stored a status, so this flag records the order of the
  // two calls.
  void WaitForever() override { waited = status >= 0; }
  bool BypassProxy() override { return true; }
  uint32_t GetTimeout() override { return 5000; }

  URL::HeaderMap headers{{"PID", "4242"}};
  std::string body;
  int receivedCalls = 0;
  // Stays at -1 until Completed is called, which lets a test see that the call did not come.
  int status = -1;
  int32_t http = 0;
  bool waited = false;
};

// Overrides only these two methods, so the other getters answer with the base class's defaults.
class DefaultsOnly : public URL::DownloadCallback {
 public:
  bool ReceivedData(const void*, int64_t) override { return true; }
  void Completed(Status) override {}
};

}  // namespace

TEST(CoreServices, UrlDownloads) {
  DefaultsOnly defaults;
  EXPECT_EQ(defaults.GetTimeout(), 60000u);
  EXPECT_EQ(defaults.GetByteRange(), (URL::DownloadCallback::ByteRange{-1, -1}));
  EXPECT_STREQ(defaults.GetVerb(), "GET");
  EXPECT_STREQ(defaults.GetUserAgent(), "Tarnwick Web Client");
  EXPECT_FALSE(defaults.ShouldBlock());
  EXPECT_FALSE(defaults.BypassProxy());

  Standin::Httpd::ServerProcess agent;
  ASSERT_TRUE(agent.Start());
  // A second server named as the proxy; its journal stays empty only if the download went around
  // it.
  Standin::Httpd::ServerProcess proxy;
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(agent.Script("/agent", Standin::Httpd::Reply{200, {}, R"({"version": "1.0", "pid": 5})"}));
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  StatusCallback status;
  const bool got = URL::DownloadURL(agent.Url("/agent").c_str(), &status);
  // Removed right after the one call it is meant for, so that the later downloads do not see it.
  unsetenv("http_proxy");
  EXPECT_TRUE(got);
  EXPECT_EQ(status.status, URL::DownloadCallback::Success);
  EXPECT_EQ(status.http, 200);
  EXPECT_EQ(status.receivedCalls, 1) << "a blocking transfer hands the body over in one call";
  EXPECT_EQ(status.body, R"({"version": "1.0", "pid": 5})");
  EXPECT_TRUE(status.waited) << "WaitForever comes after Completed";
  EXPECT_TRUE(proxy.Journal().empty()) << "BypassProxy goes direct";
  // Must hold before the next line takes the first element.
  ASSERT_EQ(agent.JournalOf("/agent").size(), 1u);
  EXPECT_EQ(agent.JournalOf("/agent")[0].Header("PID"), "4242");

  StatusCallback missing;
  // Nothing is scripted for this path, but the server does answer, so the result is NotFound and
  // not NoConnection. No body may reach the callback.
  EXPECT_FALSE(URL::DownloadURL(agent.Url("/nothing").c_str(), &missing));
  EXPECT_EQ(missing.status, URL::DownloadCallback::NotFound);
  EXPECT_EQ(missing.receivedCalls, 0);

  StatusCallback refused;
  // Uses a port on which nothing listens, so the connection itself fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/agent";
  EXPECT_FALSE(URL::DownloadURL(closed.c_str(), &refused));
  EXPECT_EQ(refused.status, URL::DownloadCallback::NoConnection);

  StatusCallback unbuildable;
  EXPECT_FALSE(URL::DownloadURL("not a url", &unbuildable));
  EXPECT_EQ(unbuildable.status, -1) << "no Completed when no request can be made";

  // Only takes the address apart; nothing has to listen there. The last path part becomes the
  // article and the server goes into the list.
  URL::UrlToServerList split("http://127.0.0.1:1/patch/ef.kvl");
  EXPECT_EQ(split.article, "ef.kvl");
  ASSERT_NE(split.list, nullptr);
  EXPECT_FALSE(split.list->Empty());
}

TEST(CoreServices, Utilities) {
  constexpr uint64_t kBasis64 = 14695981039346656037ull;
  // Without characters to mix in, the start value comes back unchanged; null and the empty text
  // below give the same result.
  EXPECT_EQ(Util::Hash64(static_cast<const char*>(nullptr)), kBasis64);
  EXPECT_EQ(Util::Hash64I("game data EF"), Util::Hash64I("GAME DATA ef"));
  EXPECT_NE(Util::Hash64("game data EF"), Util::Hash64("game data ef"));
  EXPECT_EQ(Util::Hash64I(""), kBasis64);
  // The second argument is the start value, so null returns exactly what was passed in.
  EXPECT_EQ(Util::FNV1a(static_cast<const char*>(nullptr), 0x811C9DC5), 0x811C9DC5u);
  EXPECT_EQ(Util::FNV1a("a", 0x811C9DC5), 0xE40C292Cu);  // the published FNV-1a value of "a"

  Util::Digest<16> digest;
  Util::MD5::Hash(digest, "abc");
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(digest.bytes, expected, 16), 0);
  for (unsigned char byte : Util::Digest<16>::k_invalid.bytes) EXPECT_EQ(byte, 0);

  Util::BitField bits(20);
  for (int i = 0; i <= 9; ++i) bits.Set(i);
  // Bits 0 to 9 are set. The argument is the last index checked and not a count: 10 includes the
  // unset bit 10 and fails, though ten bits are set.
  EXPECT_TRUE(bits.IsAllSet(9));
  EXPECT_FALSE(bits.IsAllSet(10));
  EXPECT_TRUE(bits.IsSet(8));
  EXPECT_FALSE(bits.IsSet(10));

  Util::Buffer<0, char> buffer(3);
  std::memcpy(buffer.Data(), "abc", 3);
  ASSERT_TRUE(buffer.Resize(5));
  // Only the three old bytes are compared; nothing is assumed about the two new ones.
  EXPECT_EQ(std::memcmp(buffer.Data(), "abc", 3), 0) << "keeps the first min(old, n)";
  // Shrinking to nothing is a success that leaves a null pointer, so null data must not be read as
  // a failed resize.
  ASSERT_TRUE(buffer.Resize(0));
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);

  Util::ThreadSafeQueue<int> queue;
  queue.Push(1);
  queue.Push(2);
  int front = 0;
  // Front only looks: the Pop that follows still returns the same 1.
  EXPECT_EQ(queue.Front(), 1);
  EXPECT_TRUE(queue.Pop(front));
  EXPECT_EQ(front, 1);
  // Drops the 2 without handing it out. The queue is then empty, and the next Pop reports that
  // with false instead of waiting.
  EXPECT_TRUE(queue.Pop());
  EXPECT_FALSE(queue.Pop(front));

  EXPECT_EQ(Util::xtoi('f'), 15);
  EXPECT_EQ(Util::xtoi('B'), 11);
  // A character that is no hex digit gives 0 and not an error.
  EXPECT_EQ(Util::xtoi('g'), 0);

  std::atomic<int> shutdowns{0};
  // The lambda below captures nothing, so it reaches the local counter through this static
  // pointer. The counter lives only as long as the test, so the shutdown has to happen before the
  // test ends.
  static std::atomic<int>* s_shutdowns = nullptr;
  s_shutdowns = &shutdowns;
  Tarnwick::Using::Register("contract facility", [] { ++*s_shutdowns; });
  Tarnwick::Using::StartUsing("contract facility");
  Tarnwick::Using::StartUsing("contract facility");
  // Two starts need two stops: this one takes the uses from 2 to 1, and the facility must still be
  // running.
  Tarnwick::Using::StopUsing("contract facility");
  EXPECT_EQ(shutdowns.load(), 0);
  Tarnwick::Using::StopUsing("contract facility");
  EXPECT_EQ(shutdowns.load(), 1) << "the last stop shuts the facility down";
}
