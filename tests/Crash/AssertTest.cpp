// Assertions inside the process: the re-entry guard, the callback switched
// off, the canonical base table, the output routes and the fatal stop.
#include "Support/Forked.h"
#include "Tarnwick/Debug/Assert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <string>

namespace Debug = Tarnwick::Debug;

namespace {

int g_calls = 0;
std::string g_seen;

void CountingCallback(const char* expression, const char* message, const char* file, uint32_t line) {
  ++g_calls;
  g_seen = std::string(expression) + "|" + message + "|" + file + "|" + std::to_string(line);
  // An assertion while one is reported produces nothing.
  Debug::VAssert("inner", "", "inner.cpp", 1);
}

TEST(Assert, OneAtATimeAndNoneWithoutACallback) {
  g_calls = 0;
  Debug::SetAssertHandler(CountingCallback);
  Debug::Assert("x > 0", "Source/a.cpp", 12);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_seen, "x > 0||Source/a.cpp|12");
  Debug::VAssert("y", "message", "b.cpp", 3);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_seen, "y|message|b.cpp|3");
  Debug::SetAssertHandler(nullptr);
  Debug::Assert("z", "c.cpp", 4);
  EXPECT_EQ(g_calls, 2);
  Debug::SetAssertHandler(Debug::DefaultCallback);
}

TEST(Assert, CanonicalBasesShortenFileNames) {
  char out[256];
  // With no base a path comes back whole, in universal form.
  EXPECT_STREQ(Debug::CanonicalStr("C:\\tree\\Source\\b.cpp", out, sizeof out), "C:/tree/Source/b.cpp");
  Debug::AddCanonicalBase("Source/a.cpp", "/build/tree/Source/a.cpp");
  EXPECT_STREQ(Debug::CanonicalStr("/BUILD/tree/Source/b.cpp", out, sizeof out), "Source/b.cpp");
  EXPECT_STREQ(Debug::CanonicalStr("/elsewhere/Source/b.cpp", out, sizeof out), "/elsewhere/Source/b.cpp");
  // A path that does not end with the name is ignored; one that is exactly
  // the name stores an empty prefix, which strips nothing.
  Debug::AddCanonicalBase("Other/x.cpp", "/build/tree/Source/a.cpp");
  EXPECT_STREQ(Debug::CanonicalStr("/build/tree/Other/x.cpp", out, sizeof out), "Other/x.cpp");
  Debug::AddCanonicalBase("/only/name.cpp", "/only/name.cpp");
  EXPECT_STREQ(Debug::CanonicalStr("/only/name.cpp", out, sizeof out), "/only/name.cpp");
  // Cut to the buffer.
  EXPECT_STREQ(Debug::CanonicalStr("/build/tree/Source/b.cpp", out, 7), "Source");
}

std::string g_output;
void Capture(const char* text) { g_output = text; }
void Out(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Debug::VOut(Capture, format, arguments);
  va_end(arguments);
}

TEST(Assert, OutputRoutes) {
  Out("%d-%s", 7, "x");
  EXPECT_EQ(g_output, "7-x");
  Out("%s", std::string(5000, 'o').c_str());
  EXPECT_EQ(g_output.size(), 4095u);
  EXPECT_FALSE(Debug::AmIBeingDebugged());
  // Standard error: a pipe in a child.
  const auto diag = TestSupport::RunForkedWriting([](int fd) {
    ::dup2(fd, STDERR_FILENO);
    Debug::DiagOut(nullptr);
    Debug::DiagOut("unchanged\n");
    Debug::DebugOut("never");
    return 0;
  });
  EXPECT_EQ(diag.written, "unchanged\n");
  // Fatal writes its text as it is and stops the process.
  const auto fatal = TestSupport::RunForkedWriting([](int fd) {
    ::dup2(fd, STDERR_FILENO);
    Debug::Fatal("stop");
    return 0;
  });
  EXPECT_EQ(fatal.written.substr(0, 4), "stop");
  EXPECT_EQ(fatal.exitCode, -1);  // ended by a signal
  const auto quiet = TestSupport::RunForkedWriting([](int fd) {
    ::dup2(fd, STDERR_FILENO);
    Debug::Fatal(nullptr);
    return 0;
  });
  EXPECT_EQ(quiet.exitCode, -1);
  EXPECT_EQ(quiet.written.find("stop"), std::string::npos);
}

}  // namespace
