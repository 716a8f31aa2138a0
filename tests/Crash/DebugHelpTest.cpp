// The crash diagnostics inside a live process: names of threads and
// processes, demangling, symbols of frames, modules, the search for a
// thread by a function on its stack, register dumps and the stack
// signature.
#include "Mac/DebugHelp.h"
#include "Support/Waiting.h"
#include "exceptions/Threads.h"

#include "Crash/SanitizerLimits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace Exceptions = Platform::Exceptions;

namespace DebugHelpTest {
// Waits in a blocking read until released: its stack holds still.
[[gnu::noinline]] void WaitInHere(std::atomic<uint32_t>* thread, int release) {
  // The id goes out before the read begins, so a test that sees it may find the thread a few
  // instructions short of the blocking call. This function is on its stack either way.
  thread->store(Exceptions::CurrentThread());
  char byte;
  // A signal that interrupts the read gives EINTR and the loop goes back in, so the frame stays. A
  // byte, the end of the pipe or another error ends the wait.
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  asm volatile("" ::: "memory");
}
}  // namespace DebugHelpTest

namespace {

// The loggers hand over their text in pieces together with the caller's pointer, which must be a
// std::string here; appending joins the pieces into one listing.
void Collect(void* out, const char* text) { static_cast<std::string*>(out)->append(text); }

struct Waiter {
  std::atomic<uint32_t> thread{0};
  int release[2] = {-1, -1};
  std::thread worker;
  Waiter() {
    // Construction goes on after a failed pipe. The descriptors then stay -1, the read fails with
    // EBADF, and the worker ends by itself instead of hanging the join.
    if (::pipe(release) != 0) ADD_FAILURE() << "no pipe";
    worker = std::thread([this] {
      // Named before WaitInHere publishes the id: whoever sees a thread id that is not 0 can
      // already ask for its name.
      dbghelp_set_thread_name("Diagnostics Waiter");
      DebugHelpTest::WaitInHere(&thread, release[0]);
    });
    TestSupport::Eventually([this] { return thread.load() != 0; });
  }
  ~Waiter() {
    (void)!::write(release[1], "x", 1);
    // Joined before the pipe is closed, because the worker may still be reading from release[0].
    worker.join();
    ::close(release[0]);
    ::close(release[1]);
  }
};

TEST(DebugHelp, Names) {
  Waiter waiter;
  char name[128];
  dbghelp_get_thread_name(waiter.thread, name, sizeof name);
  EXPECT_STREQ(name, "Diagnostics Waiter");
  dbghelp_get_pid_name(::getpid(), name, sizeof name);
  // The program's file name is expected here and in the module and symbol checks below, so
  // renaming the test binary breaks them together.
  EXPECT_STREQ(name, "test_crash_diagnostics");
  // Far above the largest process id Linux gives out (4194304). The buffer still holds the
  // previous name, so the empty result shows that it was overwritten.
  dbghelp_get_pid_name(0x7FFFFFF0, name, sizeof name);
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(dbghelp_is_debugger_connected());

  // The output is filled in both outcomes: a plain name is copied through with false, an empty one
  // counts as demangled. The long mangled name spells out WaitInHere's namespace, name and
  // parameters and must change along with them, here and in the tests below.
  const struct {
    const char* in;
    const char* out;
    bool demangled;
  } cases[] = {
      {"_ZN13DebugHelpTest10WaitInHereEPSt6atomicIjEi", "DebugHelpTest::WaitInHere(std::atomic<unsigned int>*, int)", true},
      {"__ZN1a1bEv", "a::b()", true},  // the target's extra underscore
      {"main", "main", false},
      {"__libc_start_main", "__libc_start_main", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbghelp_demangle(c.in, name, sizeof name), c.demangled) << c.in;
    EXPECT_STREQ(name, c.out) << c.in;
  }
  EXPECT_TRUE(dbghelp_demangle(nullptr, name, sizeof name));
  EXPECT_STREQ(name, "");
}

TEST(DebugHelp, AnotherThreadIsTracedWhileParkedAndFoundByItsFunction) {
  SKIP_WHERE_SIGNALS_ARE_HELD();
  Waiter waiter;
  std::string listing;
  const uint32_t count = dbghelp_log_thread_stack_trace(waiter.thread, Collect, &listing, 0, true);
  // WaitInHere was called by the worker's entry, so a complete walk has at least two frames.
  EXPECT_GE(count, 2u);
  EXPECT_NE(listing.find("\"Diagnostics Waiter\"\n"), std::string::npos) << listing;
  // A frame line is index, address, quoted module, function and offset. The offset has to be
  // there: the thread stands after a call inside WaitInHere, never on its first byte.
  EXPECT_TRUE(std::regex_search(
      listing,
      std::regex(
          R"(\n +\d+ 0x[0-9A-F]{8,} "test_crash_diagnostics" +DebugHelpTest::WaitInHere\(std::atomic<unsigned int>\*, int\) \+ \d+\n)")))
      << listing;
  EXPECT_NE(listing.find("\nModules\n0x"), std::string::npos) << listing;
  EXPECT_EQ(dbghelp_find_thread_with_symbol("_ZN13DebugHelpTest10WaitInHereEPSt6atomicIjEi"), 0u)
      << "not exported: the loader does not know it";
  // abort() is on no stack here.
  EXPECT_EQ(dbghelp_find_thread_with_symbol("abort"), 0u);
  EXPECT_EQ(dbghelp_find_thread_with_symbol("no_such_function"), 0u);

  // The calling thread's own listing starts at its caller.
  std::string own;
  dbghelp_log_thread_stack_trace(Exceptions::CurrentThread(), Collect, &own, 0, false);
  // TEST puts the test's name into the class whose body runs here, so the caller's frame carries
  // it.
  EXPECT_NE(own.find("AnotherThreadIsTracedWhileParkedAndFoundByItsFunction"), std::string::npos) << own;
  EXPECT_EQ(own.find("dbghelp_log_thread_stack_trace"), std::string::npos) << own;
}

TEST(DebugHelp, RegistersOfAParkedThread) {
  SKIP_WHERE_SIGNALS_ARE_HELD();
  Waiter waiter;
  std::string dump;
  dbghelp_log_thread_registers(waiter.thread, Collect, &dump);
  EXPECT_TRUE(dump.empty()) << "a running thread has no registers to show";
  Exceptions::ThreadSuspender suspender;
  ASSERT_TRUE(suspender.SuspendOne(waiter.thread));
  // Collect may allocate while the worker is parked. The worker waits in read() and holds no
  // allocator lock, so this cannot deadlock.
  dbghelp_log_thread_registers(waiter.thread, Collect, &dump);
  suspender.Resume();
  // One register of any name with a 64-bit value. With rax and rbx written out, three of these
  // make five entries on the first line. Names are right-aligned in ten columns.
  const std::string entry = R"( +\w+ : 0x[0-9a-f]{16})";
  EXPECT_TRUE(std::regex_search(
      dump, std::regex("^       rax : 0x[0-9a-f]{16}       rbx : 0x[0-9a-f]{16}" + entry + entry + entry + "\n")))
      << dump;
  // 0x33 is the user code segment of 64-bit Linux, so the value can be fixed. A 16-bit register
  // shows four digits.
  EXPECT_NE(dump.find("        cs : 0x0033"), std::string::npos) << dump;
  EXPECT_NE(dump.find("     mxcsr : 0x"), std::string::npos);
  EXPECT_NE(dump.find("     xmm15 : 0x"), std::string::npos);
}

TEST(DebugHelp, ModulesAndSymbols) {
  std::string modules;
  dbghelp_log_modules(Collect, &modules);
  // The program first among its libraries' lines? Ordered by load address:
  // check the program and the C library are there with their versions.
  EXPECT_TRUE(std::regex_search(
      modules,
      std::regex(R"(0x[0-9A-F]{8,} - 0x[0-9A-F]{8,} "test_crash_diagnostics" +\(0\.0\.0\) +<[0-9A-F-]{36}> ")")))
      << modules;
  // The version comes from the number in the file name, with absent parts as 0: libc.so.6 gives
  // 6.0.0, and the program without a number gives 0.0.0 above.
  EXPECT_TRUE(std::regex_search(modules, std::regex(R"("libc\.so\.6" +\(6\.0\.0\))"))) << modules;

  dbghelp_symbol symbol;
  // Four bytes into the function: the lookup must find the symbol that covers the address, not
  // only one that starts there, and report the distance.
  dbghelp_get_symbol(reinterpret_cast<uint64_t>(&DebugHelpTest::WaitInHere) + 4, symbol);
  EXPECT_STREQ(symbol.name, "DebugHelpTest::WaitInHere(std::atomic<unsigned int>*, int)");
  EXPECT_EQ(symbol.offset, 4u);
  EXPECT_STREQ(symbol.module, "test_crash_diagnostics");
  EXPECT_EQ(symbol.image, 0u);
  // No module covers address 8. The struct is used again, so the empty texts show that the earlier
  // result was cleared.
  dbghelp_get_symbol(8, symbol);
  EXPECT_STREQ(symbol.name, "");
  EXPECT_STREQ(symbol.module, "");

  char version[32];
  dbghelp_get_image_version("", "/usr/lib/libz.so.1.2.13", version, sizeof version);
  EXPECT_STREQ(version, "1.2.13");
  dbghelp_get_image_version("", "/opt/plain", version, sizeof version);
  EXPECT_STREQ(version, "0.0.0");
  char fast[256];
  dbghelp_get_symbol_fast(reinterpret_cast<uint64_t>(&DebugHelpTest::WaitInHere), fast, sizeof fast, false);
  // The fast lookup leaves the name mangled, unlike dbghelp_get_symbol above.
  EXPECT_STREQ(fast, "_ZN13DebugHelpTest10WaitInHereEPSt6atomicIjEi");
  EXPECT_EQ(dbghelp_get_module_relative_address(8), 0u);
  EXPECT_GT(dbghelp_get_module_relative_address(reinterpret_cast<uint64_t>(&DebugHelpTest::WaitInHere)), 0u);
  EXPECT_EQ(dbghelp_find_symbol_address("/proc/self/exe", "no_such_symbol"), 0u);
  uint64_t addresses[8];
  EXPECT_GE(dbghelp_trace_stack_fast(addresses, 8), 1u);
}

TEST(DebugHelp, TheStackSignatureOfAThreadHoldingStill) {
  SKIP_WHERE_SIGNALS_ARE_HELD();
  Waiter waiter;
  uint8_t first[16], second[16];
  dbghelp_get_stack_signature(waiter.thread, first);
  dbghelp_get_stack_signature(waiter.thread, second);
  EXPECT_EQ(std::memcmp(first, second, 16), 0);
  const uint8_t zero[16] = {};
  // Two untouched or zeroed buffers could also compare equal, so the signature must differ from
  // all zeros as well.
  EXPECT_NE(std::memcmp(first, zero, 16), 0);
  uint8_t none[16];
  dbghelp_get_stack_signature(0, none);
  // No frames: the digest of nothing.
  const uint8_t empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(std::memcmp(none, empty, 16), 0);
}

}  // namespace
