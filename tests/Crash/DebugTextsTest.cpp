// The texts the crash machinery writes, checked character by character:
// product numbers, the error display's messages, exception texts, frame,
// module and register lines, traces cut to their capacity, hex dumps and
// the report writer's line ends.
#include "Mac/DebugHelp.h"
#include "Mac/MacException.h"
#include "Support/Files.h"
#include "Support/Forked.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "Tarnwick/Debug/Kernel.h"
#include "Tarnwick/Debug/Report.h"
#include "Tarnwick/Debug/Symbols.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace Debug = Tarnwick::Debug;

namespace {

TEST(DebugTexts, ProductNumbers) {
  // The numbers follow 19000011 + (product % 100) * 10000 + (variant % 10) * 100. For 115 and 12
  // that is 19000011 + 150000 + 200 = 19150211; for -1 the remainder is -1, which takes 10000 away
  // and gives 18990011.
  const struct {
    int product, variant;
    uint32_t id;
  } cases[] = {
      {15, 0, 19150011},
      {1, 2, 19010211},
      {115, 12, 19150211},
      {0, 0, 19000011},
      {99, 9, 19990911},
      // Remainders take the sign of the dividend.
      {-1, 0, 18990011},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Debug::BuildProductId(c.product, c.variant), c.id) << c.product << " " << c.variant;
}

// What a display hands its loggers, written to the test through a pipe.
struct DisplayCase {
  // The messages show the low part as the error number and the whole code in hex: 0x00420005 reads
  // "ERROR #5 (0x00420005)".
  uint32_t code;
  const char* file;
  int32_t line;
  const char* text;
};

// The loggers capture nothing and are given only the ErrorInfo, so the descriptor reaches them
// through this global. It is set in the forked child; the test process keeps -1.
int g_pipe = -1;
void RecordMessages(Debug::ErrorInfo* error) {
  // Both messages travel through one pipe, joined by '|'. A test that wants only the short one
  // cuts at the first '|'.
  const std::string out = std::string(error->messages->shortMessage) + "|" + error->messages->fullMessage;
  (void)!::write(g_pipe, out.data(), out.size());
}

// A display that isn't filtered or refused ends its process, so it runs in a child. The child's
// exit code tells how it went: 3 is the code handed to DisplayError, 9 would mean that it
// returned.
TestSupport::ForkedOutput Display(const DisplayCase& c) {
  return TestSupport::RunForkedWriting([&](int fd) {
    g_pipe = fd;
    Debug::AddLogger(RecordMessages);
    Debug::DisplayError(c.code, c.file, c.line, c.text, false, 3, 0);
    return 9;  // not reached: the display ends the process
  });
}

std::string Program() {
  // Starts empty, so that a failed lookup gives an empty path and not stray bytes. The expected
  // texts ask for the path because it depends on where the test was built.
  char path[1024] = "";
  Debug::Kernel::GetAppName(path, sizeof path, nullptr, 0, nullptr, 0);
  return path;
}

TEST(DebugTexts, ErrorDisplayMessages) {
  const auto assertion = Display({Debug::kAssertionFailure, "a.cpp", 7, "x"});
  EXPECT_EQ(assertion.exitCode, 3);
  EXPECT_EQ(assertion.written,
            "a.cpp(7) : error 2: ERROR #2 (0x13370002) Assertion Failure|"
            "This application has encountered a critical error:\n\n"
            "ERROR #2 (0x13370002) Assertion Failure\nProgram:\t" +
                Program() +
                "\nFile:\ta.cpp\nLine:\t7\nExpression:\tx\n"
                // No context: the thread is not known.
                "Crashed Thread:\tunknown\n");
  // For a fatal exception the file argument carries the exception's short text and the text
  // argument its description. The line of -1 leaves out the "(line)" part, and an Exception
  // paragraph replaces File, Line and Expression.
  const auto exception = Display({Debug::kFatalException, "EXC_BAD_ACCESS (00000001)", -1, "description"});
  EXPECT_EQ(exception.written,
            "EXC_BAD_ACCESS (00000001) : error 1: ERROR #1 (0x13370001) Fatal Exception|"
            "This application has encountered a critical error:\n\n"
            "ERROR #1 (0x13370001) Fatal Exception\nProgram:\t" +
                Program() + "\nException:\tEXC_BAD_ACCESS (00000001)\n\ndescription\n\nCrashed Thread:\tunknown\n");
  // Another code, no file, no text.
  const auto other = Display({0x00420005, nullptr, 0, nullptr});
  EXPECT_EQ(other.written.substr(0, other.written.find('|')), " : error 5: ERROR #5 (0x00420005) Unknown Error");
  // A code of neither kind uses the exception layout too. With file and text null, only the two
  // pairs of line ends around the description remain.
  EXPECT_NE(other.written.find("\nException:\t\n\n\n\n"), std::string::npos) << other.written;
}

// True from the filter means that the error is dropped: no logger runs and the process goes on.
bool DropEverything(Debug::ErrorInfo*) { return true; }

TEST(DebugTexts, AFilteredOrSecondDisplayReturns) {
  const auto filtered = TestSupport::RunForked([] {
    // The hook is set in the child only, so it cannot swallow the displays of other tests. A
    // filtered display returns true, which becomes exit code 0.
    Debug::Hooks.filter = DropEverything;
    return Debug::DisplayError(7, "b.cpp", 1, "y", false, 3, 0) ? 0 : 1;
  });
  EXPECT_EQ(filtered, 0);
  // A display started from a logger while one runs is refused.
  const auto nested = TestSupport::RunForkedWriting([](int fd) {
    g_pipe = fd;
    Debug::AddLogger([](Debug::ErrorInfo*) {
      // Runs inside the outer display. The inner call returns false at once, and the process still
      // ends with the outer code 3, not with the 4 asked for here.
      const bool second = Debug::DisplayError(8, "c.cpp", 2, "z", false, 4, 0);
      (void)!::write(g_pipe, second ? "second" : "refused", second ? 6 : 7);
    });
    Debug::DisplayError(7, "b.cpp", 1, "y", false, 3, 0);
    return 9;
  });
  EXPECT_EQ(nested.exitCode, 3);
  EXPECT_EQ(nested.written, "refused");
}

TEST(DebugTexts, CoreExceptionTexts) {
  // Which code picks the detail depends on the type. Types 1 and 2 go by the first code, type 3 by
  // the second: {0, 1} gives EXC_I386_DIV, while {1} alone gives just the name. Type 1 needs both
  // codes to print any detail, and one without a KERN name, such as 13, appears as numbers only.
  const struct {
    int32_t type;
    std::vector<int64_t> codes;
    const char* shortText;
    const char* description;
  } cases[] = {
      {1, {1, 0}, "EXC_BAD_ACCESS (00000001)", "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000"},
      {1,
       {2, 0x7ffd12345678},
       "EXC_BAD_ACCESS (00000001)",
       "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 7ffd12345678"},
      {1, {13, 0}, "EXC_BAD_ACCESS (00000001)", "EXC_BAD_ACCESS 0000000d 00000000"},
      {1, {1}, "EXC_BAD_ACCESS (00000001)", "EXC_BAD_ACCESS"},
      {2, {1}, "EXC_BAD_INSTRUCTION (00000002)", "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
      {2, {5}, "EXC_BAD_INSTRUCTION (00000002)", "EXC_BAD_INSTRUCTION"},
      {3, {1}, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC"},
      {3, {0, 1}, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC EXC_I386_DIV"},
      {3, {0, 8}, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
      {3, {0, 9}, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC"},
      {4, {}, "EXC_EMULATION (00000004)", "EXC_EMULATION"},
      {9, {}, "EXC_RPC_ALERT (00000009)", "EXC_RPC_ALERT"},
      {42, {}, "UNKNOWN EXCEPTION (0000002a)", "UNKNOWN EXCEPTION"},
  };
  for (const auto& c : cases) {
    char shortText[80], description[256];
    // data() of an empty vector may be null, so the count of 0 passed with it must keep the codes
    // from being read.
    Debug::FormatExceptionTexts(c.type, c.codes.data(), static_cast<uint32_t>(c.codes.size()), shortText,
                                sizeof shortText, description, sizeof description);
    EXPECT_STREQ(shortText, c.shortText);
    EXPECT_STREQ(description, c.description);
  }
  const char* kinds[] = {"no exception",   "unknown exception",        "illegal instruction", "memory access violation",
                         "divide by zero", "floating-point exception", "interrupt/break",     "unknown exception"};
  // Kind 7 has no text of its own and reads like kind 1.
  for (uint32_t kind = 0; kind < 8; ++kind) EXPECT_STREQ(Debug::ExceptionKindText(kind), kinds[kind]);
}

TEST(DebugTexts, CaptureExceptionTexts) {
  const char* names[] = {"EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION", "EXC_SOFTWARE",
                         "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH"};
  char text[256];
  for (int type = 1; type <= 10; ++type) {
    // Types count from 1 and the table from 0, hence names[type - 1]. Type 11 is the first past
    // the end and prints as eight hex digits.
    mach_exception_name(text, 32, type);
    EXPECT_STREQ(text, names[type - 1]);
  }
  mach_exception_name(text, 32, 11);
  EXPECT_STREQ(text, "0x0000000B");

  // Unlike the texts above, type 3 finds its detail in the one code given. The address is added
  // only to the two named access errors. A code without a name becomes 16 hex digits, so -1 shows
  // as sixteen F's and 13 comes without its address.
  const struct {
    int32_t exception;
    int64_t code;
    uint64_t address;
    const char* reason;
  } reasons[] = {
      {1, 1, 0, "KERN_INVALID_ADDRESS at 0x00000000"},
      {1, 2, 0x7ffd12345678, "KERN_PROTECTION_FAILURE at 0x7FFD12345678"},
      {1, 13, 0, "0x000000000000000D"},
      {2, 1, 0, "EXC_I386_INVOP"},
      {3, 1, 0, "EXC_I386_DIV"},
      {3, 2, 0, "EXC_I386_INTO"},
      {3, 3, 0, "EXC_I386_NOEXT"},
      {3, 4, 0, "EXC_I386_EXTOVR"},
      {3, 5, 0, "EXC_I386_EXTERR"},
      {3, 6, 0, "EXC_I386_EMERR"},
      {3, 7, 0, "EXC_I386_BOUND"},
      {3, 8, 0, "EXC_I386_SSEEXTERR"},
      {3, 9, 0, "0x0000000000000009"},
      {6, 1, 0, "EXC_I386_SGL"},
      {6, 2, 0, "EXC_I386_BPT"},
      {5, -1, 0, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const auto& r : reasons) {
    mach_exception_reason(text, sizeof text, r.exception, r.code, r.address);
    EXPECT_STREQ(text, r.reason) << r.exception << " " << r.code;
  }

  // Only the listed signals have names; others print their number in decimal, as SIGUSR1 does with
  // 10 on Linux.
  const struct {
    int signal;
    const char* name;
  } signals[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"}, {SIGTRAP, "SIGTRAP"},
      {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"}, {SIGSEGV, "SIGSEGV"},
      {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"}, {SIGUSR1, "10"},    {64, "64"}};
  for (const auto& s : signals) {
    unix_signal_name(text, 32, s.signal);
    EXPECT_STREQ(text, s.name);
  }
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_addr = reinterpret_cast<void*>(0x1234);
  unix_signal_reason(text, sizeof text, info);
  EXPECT_STREQ(text, "Segmentation fault at 0x00001234");
  // The fault address set above is still in the struct, yet it isn't printed: it belongs to
  // SIGSEGV's text and not to SIGTERM's.
  info.si_signo = SIGTERM;
  unix_signal_reason(text, sizeof text, info);
  EXPECT_STREQ(text, "Terminated");
  // Texts never overflow their buffers.
  unix_signal_reason(text, 12, info);
  EXPECT_STREQ(text, "Terminated");
  // Ten bytes hold nine characters and the terminator, which cuts the reason to "KERN_INVA".
  // "Terminated" takes 11 bytes and so came through the 12-byte call whole.
  mach_exception_reason(text, 10, 1, 1, 0);
  EXPECT_STREQ(text, "KERN_INVA");
}

TEST(DebugTexts, ModuleLines) {
  Debug::ModuleInfo module{};
  module.base = 0x1000;
  module.size = 0x2345;
  std::strcpy(module.name, "/Library/Vantor/Agent");
  Debug::CString<512> line;
  Debug::FormatModuleDebugInfo(module, line);
  EXPECT_STREQ(line.c_str(),
               "DBG-MODULE<0x00001000 00002345 \"/Library/Vantor/Agent\" \"\" 0 "
               "{00000000-0000-0000-0000000000000000} 0 0>");
  module.base = 0x7f0012345000;
  // The last eight bytes of the GUID are printed as one run of 16 digits with no dash after the
  // first two, unlike the usual notation.
  module.guid = Debug::GUID{0x01234567, 0x89ab, 0xcdef, {0, 1, 2, 3, 4, 5, 6, 0xff}};
  // Each word has its own value to pin its place: word0 stands before the GUID, word1 and word2
  // after it. word3 is hex in eight columns and is left out when 0, as the first line shows.
  module.word0 = 4;
  module.word1 = 5;
  module.word2 = 6;
  module.word3 = 0xbeef;
  line.Clear();
  Debug::FormatModuleDebugInfo(module, line);
  EXPECT_STREQ(line.c_str(),
               "DBG-MODULE<0x7f0012345000 00002345 \"/Library/Vantor/Agent\" \"\" 4 "
               "{01234567-89ab-cdef-00010203040506ff} 5 6     beef>");
  const struct {
    const char* path;
    bool reported;
  } paths[] = {{"/usr/lib/libOpenGL.so.0", true}, {"/opt/VANTOR/agent", true},   {"/System/Library/Extensions/x", true},
               {"/lib/libAGL.so", true},          {"/usr/lib/libc.so.6", false}, {"", false}};
  // The telling part may be in the file name, as in libAGL, or in a folder, and the upper-case
  // folder matches as well. The C library and an empty path are not reported.
  for (const auto& p : paths) EXPECT_EQ(Debug::IsReportedModule(p.path), p.reported) << p.path;

  dbghelp_module described{};
  // The printed range ends at the last byte inside the module: 0x1000 + 0x100 - 1 = 0x10FF.
  described.base = 0x1000;
  described.size = 0x100;
  std::strcpy(described.identifier, "net.vantor.x");
  std::strcpy(described.version, "1.2.3");
  std::strcpy(described.path, "/opt/x");
  // Bytes that count up from A0 show that the UUID is printed in storage order, with dashes after
  // bytes 4, 6, 8 and 10.
  for (int i = 0; i < 16; ++i) described.uuid[i] = static_cast<uint8_t>(0xA0 + i);
  char text[512];
  dbghelp_format_module(text, sizeof text, described);
  // Padding follows the quoted text: the identifier takes 14 characters with its quotes and 24
  // blanks, 38 columns in all, and "(1.2.3)" takes 7 and 6, 13 in all.
  EXPECT_STREQ(text, ("0x00001000 - 0x000010FF \"net.vantor.x\"" + std::string(24, ' ') + " (1.2.3)" +
                      std::string(6, ' ') + " <A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF> \"/opt/x\"")
                         .c_str());
}

TEST(DebugTexts, FrameLines) {
  Debug::SFunctionInfo info;
  info.frame.pc = 0x401000;
  info.symbol.name.Assign("main");
  info.symbol.offset = 12;
  Debug::CString<257> line;
  Debug::FormatFunctionInfo(info, line);
  EXPECT_STREQ(line.c_str(), ("0x00401000 " + std::string(21, ' ') + " main+12").c_str());
  info.symbol.name.Clear();
  info.symbol.offset = 0;
  // The line isn't cleared between these calls, so the formatter has to start it afresh. Without a
  // name, nothing follows the address and its blank.
  Debug::FormatFunctionInfo(info, line);
  EXPECT_STREQ(line.c_str(), "0x00401000 ");
  info.frame.pc = 0x7ffd12345678;
  Debug::FormatFunctionInfo(info, line);
  EXPECT_STREQ(line.c_str(), "0x7ffd12345678 ");

  dbghelp_symbol symbol{};
  std::strcpy(symbol.module, "libfoo.so");
  std::strcpy(symbol.name, "foo()");
  symbol.offset = 5;
  char text[512];
  // The index is right-aligned in three columns. The quoted module fills 38: 11 characters and 27
  // blanks here.
  dbghelp_format_symbol(text, sizeof text, 0x1234, 3, symbol);
  EXPECT_STREQ(text, ("  3 0x00001234 \"libfoo.so\"" + std::string(27, ' ') + " foo() + 5").c_str());
  // An offset of 0 drops the " + 0" altogether.
  symbol.offset = 0;
  dbghelp_format_symbol(text, sizeof text, 0x1234, 3, symbol);
  EXPECT_STREQ(text, ("  3 0x00001234 \"libfoo.so\"" + std::string(27, ' ') + " foo()").c_str());
  // An address in no image: index and address, then 36 blanks.
  const dbghelp_symbol none{};
  dbghelp_format_symbol(text, sizeof text, 0x7ffd12345678, 120, none);
  EXPECT_STREQ(text, ("120 0x7FFD12345678" + std::string(36, ' ')).c_str());
}

TEST(DebugTexts, RegisterEntriesFourALine) {
  Debug::SContext context{};
  const char* names[] = {"rax", "rbx", "rcx", "rdx", "rdi", "rsi", "rbp", "rsp",
                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  // Each register gets its own multiple of 0x1111, so a swapped pair would show. The sixteenth,
  // 0x11110, also reaches a fifth digit.
  for (int i = 0; i < 16; ++i)
    Debug::AddContextRegister(context, names[i], Debug::kRegister64 | 1, 0x1111ull * (i + 1));
  context.fp = 1;  // a context, not walked (no threads section asked for)
  // All the text is written before any is read, so it must fit in the pipe's buffer or the write
  // would block for good. The write end is closed first, because the loop below stops only at the
  // end of the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Debug::FileLogWriter writer(fds[1]);
    Debug::LogMachineState(Debug::kStateRegisters, writer, 0, &context);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  const std::string dashes(78, '-');
  // Names are right-aligned in nine columns, so that r8 and rax line up, and lines end in \r\n.
  const std::string expected = dashes + "\r\n\r\n" + std::string(40, '-') + "\r\n    x86 Registers\r\n" +
                               std::string(40, '-') + "\r\n\r\n" +
                               "      rax = 0000000000001111      rbx = 0000000000002222      rcx = 0000000000003333   "
                               "   rdx = 0000000000004444\r\n"
                               "      rdi = 0000000000005555      rsi = 0000000000006666      rbp = 0000000000007777   "
                               "   rsp = 0000000000008888\r\n"
                               "       r8 = 0000000000009999       r9 = 000000000000aaaa      r10 = 000000000000bbbb   "
                               "   r11 = 000000000000cccc\r\n"
                               "      r12 = 000000000000dddd      r13 = 000000000000eeee      r14 = 000000000000ffff   "
                               "   r15 = 0000000000011110\r\n"
                               "\r\n" +
                               dashes + "\r\n";
  EXPECT_EQ(text, expected);

  // Widths: 2, 4 and 8 digits.
  Debug::CString<64> entry;
  // The value is cut to the register's width: 0x1ff in an 8-bit register prints as ff.
  entry << Debug::SContextRegister{Debug::kRegister8, "al", 0x1ff, {}};
  EXPECT_STREQ(entry.c_str(), "       al = ff");
  entry.Clear();
  entry << Debug::SContextRegister{Debug::kRegister16 | 1, "cs", 0x33, {}};
  EXPECT_STREQ(entry.c_str(), "       cs = 0033");
  entry.Clear();
  entry << Debug::SContextRegister{Debug::kRegister32 | 1, "eflags", 0x246, {}};
  EXPECT_STREQ(entry.c_str(), "   eflags = 00000246");
}

// ---- Traces cut to their capacity -----------------------------------------------

struct DeepTrace {
  uint32_t depth = 0;  // frames below the recursion to add
  uint32_t total = 0;  // frames met
  std::string listing;
  dbghelp_stack_frame frames[50];
  uint32_t count = 0;
};

// Each level must keep a frame of its own, hence noinline: TraceAtDepth counts on one more frame
// for every level asked for.
[[gnu::noinline]] void Recurse(DeepTrace& trace, uint32_t levels) {
  if (levels > 0) {
    Recurse(trace, levels - 1);
    return;
  }
  const dbghelp_thread_t self = Platform::Exceptions::CurrentThread();
  dbghelp_stack_frame all[1000];
  // Both traces are taken from this one frame, so they see the same stack: the first with room for
  // 1000 frames gives the true depth, the second is held to 50.
  trace.total = dbghelp_trace_stack(self, 0, all, 1000);
  trace.count = dbghelp_trace_stack(self, 0, trace.frames, 50);
  // The final false leaves out the module list; otherwise the line count checked below would not
  // hold.
  dbghelp_log_thread_stack_frames(
      self, trace.frames, trace.count,
      [](void* out, const char* piece) { static_cast<std::string*>(out)->append(piece); }, &trace.listing, false);
}

void* RunDeep(void* argument) {
  auto* trace = static_cast<DeepTrace*>(argument);
  Recurse(*trace, trace->depth);
  return nullptr;
}

// Runs on a new thread, so the frames below the recursion are only the thread's start and RunDeep,
// not the test framework's. The join makes the result complete before it is copied out.
DeepTrace TraceAtDepth(uint32_t levels) {
  DeepTrace trace;
  trace.depth = levels;
  pthread_t thread;
  pthread_create(&thread, nullptr, RunDeep, &trace);
  pthread_join(thread, nullptr);
  return trace;
}

TEST(DebugTexts, A120FrameStackIsCutTo50WithTheSkippedFramesShown) {
  // A thread exactly 120 frames deep: the frames below the recursion, then
  // as many levels as make up the rest.
  const uint32_t base = TraceAtDepth(0).total;
  ASSERT_GT(base, 0u);
  // The subtraction below is unsigned; a base above 120 would wrap round to a huge number of
  // levels.
  ASSERT_LT(base, 120u);
  const DeepTrace trace = TraceAtDepth(120 - base);
  ASSERT_EQ(trace.total, 120u);
  ASSERT_EQ(trace.count, 50u);
  // The cut keeps the innermost 13 frames and the outermost 37. Frames 13 to 82 are left out, 70
  // in all, and the last kept index is 83 + 36 = 119. The indexes stay those of the full stack.
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(trace.frames[i].index, i);
  for (uint32_t i = 13; i < 50; ++i) EXPECT_EQ(trace.frames[i].index, 83 + (i - 13));
  const std::vector<std::string> lines = TestSupport::Lines(trace.listing);
  ASSERT_EQ(lines.size(), 52u);  // header, 13 frames, the skip, 37 frames
  EXPECT_EQ(lines[0].rfind("Thread 0x", 0), 0u);
  EXPECT_EQ(lines[13].substr(0, 6), " 12 0x");
  EXPECT_EQ(lines[14], "...<skipped 70 frames>...");
  EXPECT_EQ(lines[15].substr(0, 6), " 83 0x");
  // The innermost frame listed is the one that asked for the trace; the tracing functions leave
  // themselves out.
  EXPECT_NE(lines[1].find("Recurse"), std::string::npos) << lines[1];
}

// ---- Hex dumps ---------------------------------------------------------------------

std::vector<std::string> DumpLines(uint64_t address, uint32_t length, bool align) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  {
    Debug::FileLogWriter writer(fds[1]);
    Debug::LogMemoryHexDump(writer, address, length, align);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  std::vector<std::string> lines;
  // Splits at \r\n and relies on the last line having one as well.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Addresses have at least eight upper-case digits and more when needed, so the tests measure the
// width instead of assuming it.
std::string Hex(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(address));
  return text;
}

TEST(DebugTexts, HexDumpsGoOnPastUnreadableLines) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* memory =
      static_cast<uint8_t*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  // With the second page closed to reads, the border between readable and unreadable bytes lies at
  // a known address.
  ASSERT_EQ(::mprotect(memory + page, page, PROT_NONE), 0);
  uint8_t* last = memory + page - 16;
  // Fourteen letters, then a newline and 0x7F: the last two aren't printable and show as dots in
  // the text column, while their hex stays.
  for (int i = 0; i < 16; ++i) last[i] = static_cast<uint8_t>("ABCDEFGHIJKLMN\n\x7f"[i]);
  const auto at = reinterpret_cast<uint64_t>(last);
  // 40 bytes make lines of 16, 16 and 8. The first ends exactly at the border, and the short last
  // line is reported like a full one.
  const auto lines = DumpLines(at, 40, false);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Hex(at) + ": 41 42 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 0A 7F  ABCDEFGHIJKLMN..");
  EXPECT_EQ(lines[1], Hex(at + 16) + ": <can't read from this address>");
  EXPECT_EQ(lines[2], Hex(at + 32) + ": <can't read from this address>");

  // A 1024-byte dump of an unreadable page: 64 unreadable lines.
  const auto unreadable = DumpLines(reinterpret_cast<uint64_t>(memory + page), 1024, false);
  ASSERT_EQ(unreadable.size(), 64u);
  for (const auto& line : unreadable) EXPECT_EQ(line.substr(line.find(':')), ": <can't read from this address>");

  // Aligned: a marker line, and the dump starts at the 16-byte boundary.
  const auto aligned = DumpLines(at + 5, 16, true);
  ASSERT_EQ(aligned.size(), 3u);
  const size_t width = Hex(at).size();
  // A full line is the address, 2 characters for ": ", 50 of hex, 2 blanks and 16 of text: width +
  // 70.
  std::string marker(width + 70, ' ');
  marker[0] = '*';
  marker[2] = '=';
  marker.replace(4, 4, "addr");
  // Each byte takes three columns and each group of four one more, so byte 5 starts at 5 * 3 + 1 =
  // 16 after the address and ": ". Two stars cover its two digits.
  marker[width + 2 + 15 + 1] = '*';
  marker[width + 2 + 15 + 2] = '*';
  // The text column starts at width + 2 + 50 + 2 = width + 54, with one character for each byte.
  marker[width + 54 + 5] = '*';
  EXPECT_EQ(aligned[0], marker);
  EXPECT_EQ(aligned[1].substr(0, width), Hex(at));
  ::munmap(memory, 2 * page);
}

// ---- Line ends of the report writer --------------------------------------------------

std::string Through(void (*write)(int fd)) {
  // Takes a plain function pointer, so the lambdas passed in can capture nothing and get only the
  // descriptor. As above, what they write has to fit in the pipe before it is read.
  int fds[2];
  if (::pipe(fds) != 0) return "";
  write(fds[1]);
  ::close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fds[0]);
  return text;
}

TEST(DebugTexts, ReportLineEnds) {
  // A message starts on a fresh line and ends with exactly one line end. A lone \n becomes \r\n,
  // an existing \r\n isn't doubled, and a missing last one is added, so "" and "\n" come out
  // alike.
  EXPECT_EQ(Through([](int fd) { Debug::WriteMessageToLog(fd, "a\nb"); }), "\r\na\r\nb\r\n");
  EXPECT_EQ(Through([](int fd) { Debug::WriteMessageToLog(fd, "a\r\nb\r\n"); }), "\r\na\r\nb\r\n");
  EXPECT_EQ(Through([](int fd) { Debug::WriteMessageToLog(fd, ""); }), "\r\n\r\n");
  EXPECT_EQ(Through([](int fd) { Debug::WriteMessageToLog(fd, "\n"); }), "\r\n\r\n");
  EXPECT_EQ(Through([](int fd) {
              Debug::FileLogWriter writer(fd);
              // A line is cut at 508 characters and still gets its line end. A null format writes
              // the line end alone.
              writer.WriteLine("%s", std::string(600, 'x').c_str());
              writer.WriteLine(nullptr);
            }),
            std::string(508, 'x') + "\r\n\r\n");

  TestSupport::TempDir folder;
  Debug::InspectorReport report;
  ASSERT_TRUE(report.Initialize((folder / "2024-01-02 10.11.12 Crash.txt").c_str()));
  // An element is its opening tag, the value and the closing tag on separate lines, then a blank
  // line; an empty value keeps its line. AppendLine adds a line end, AppendData nothing.
  EXPECT_TRUE(report.AppendElement("Key", "Value"));
  EXPECT_TRUE(report.AppendElement("Empty", ""));
  EXPECT_TRUE(report.AppendLine("line"));
  EXPECT_TRUE(report.AppendData("raw"));
  EXPECT_TRUE(report.Close());
  EXPECT_EQ(TestSupport::ReadFile(folder / "2024-01-02 10.11.12 Crash.txt"),
            "<Key:>\r\nValue\r\n<:Key>\r\n\r\n<Empty:>\r\n\r\n<:Empty>\r\n\r\nline\r\nraw");
  // A name that is taken gets a counter after the time; nothing is written
  // over.
  Debug::InspectorReport second;
  ASSERT_TRUE(second.Initialize((folder / "2024-01-02 10.11.12 Crash.txt").c_str()));
  // path() gives the name really used, which may differ from the one asked for.
  EXPECT_EQ(std::string(second.path().c_str()), folder / "2024-01-02 10.11.12-1 Crash.txt");
  EXPECT_TRUE(second.Close());
  // After Close the report refuses more text and says so by its result.
  EXPECT_FALSE(second.AppendLine("closed"));
}

TEST(DebugTexts, ComputerInformationBlock) {
  const std::string text = Through([](int fd) {
    Debug::FileLogWriter writer(fd);
    // The value 1 selects the whole block, title included. With 0x04 below, only the App line is
    // left between the two rules.
    Debug::LogComputerInfoHeader(1, writer, "Header", nullptr);
  });
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      out.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], std::string(78, '='));
  EXPECT_EQ(lines[1], "Header");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "App:      ");
  // Time, user and computer differ from run to run, so only their labels, padded to ten columns,
  // are compared.
  EXPECT_EQ(lines[4].substr(0, 10), "Time:     ");
  EXPECT_EQ(lines[5].substr(0, 10), "User:     ");
  EXPECT_EQ(lines[6].substr(0, 10), "Computer: ");
  EXPECT_EQ(lines[7], std::string(78, '-'));
  // Selected parts only.
  EXPECT_EQ(Through([](int fd) {
              Debug::FileLogWriter writer(fd);
              Debug::LogComputerInfoHeader(0x04, writer, "Header", nullptr);
            }),
            std::string(78, '=') + "\r\nApp:      \r\n" + std::string(78, '-') + "\r\n");
}

TEST(DebugTexts, WithoutAContextTheMachineStateHasNoRegistersOrDumps) {
  const std::string text = Through([](int fd) {
    Debug::FileLogWriter writer(fd);
    // A selection of 0 brings the stack, the trace and the modules, whereas kStateRegisters in the
    // register test gave that one section alone.
    Debug::LogMachineState(0, writer, 0, nullptr);
  });
  EXPECT_EQ(text.find("x86 Registers"), std::string::npos);
  EXPECT_EQ(text.find("Code: "), std::string::npos);
  // The stack's address would come from the context: it is unknown, and
  // nothing is dumped.
  EXPECT_NE(text.find("Stack: 1024 bytes starting at (RSP = unknown)\r\n\r\n\r\n\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("<can't read"), std::string::npos);
  EXPECT_NE(text.find("    Stack Trace (Manual)\r\n"), std::string::npos);
  EXPECT_NE(text.find("    Loaded Modules\r\n"), std::string::npos);
}

}  // namespace
