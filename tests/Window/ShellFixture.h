// The application shell under a real X server: one Xvfb per test program,
// started before the toolkit opens its display, and the pumping of the
// toolkit's loop until something has happened (with a bound, never a
// sleep: a short timer keeps the loop from blocking for long).
#pragma once

#include "Display.h"
#include "shell/Application.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace WindowTest {

class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!XvfbInstalled()) return;
    s_server = std::make_unique<XvfbServer>(1280, 1024);
    if (s_server->display().empty()) return;
    setenv("DISPLAY", s_server->display().c_str(), 1);
    // No desktop session: the toolkit must not look for one.
    setenv("GTK_A11Y", "none", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    int argc = 1;
    static char name[] = "window-test";
    static char* arguments[] = {name, nullptr};
    char** argv = arguments;
    s_ready = Platform::Shell::Application::Initialize(argc, argv);
  }
  void TearDown() override { s_server.reset(); }

  static bool Ready() { return s_ready; }
  static const std::string& DisplayName() { return s_server->display(); }

 private:
  static inline std::unique_ptr<XvfbServer> s_server;
  static inline bool s_ready = false;
};

#define WINDOW_TEST_NEEDS_DISPLAY()                                                  \
  do {                                                                               \
    if (!WindowTest::XvfbInstalled()) GTEST_SKIP() << "Xvfb is not installed";      \
    ASSERT_TRUE(WindowTest::ShellEnvironment::Ready()) << "Xvfb did not start";     \
  } while (0)

// Runs the toolkit's loop until the condition holds; false when it still
// does not after `seconds`.
template <class Condition>
bool PumpUntil(Condition condition, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const guint wake = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = condition();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = condition();
  }
  g_source_remove(wake);
  return held;
}

// The X window of the title (its number as xdotool prints it), or "".
inline std::string FindWindow(const std::string& title) {
  std::string found;
  PumpUntil([&] {
    std::string output;
    if (RunTool({"xdotool", "search", "--name", "^" + title + "$"}, &output) != 0) return false;
    found = output.substr(0, output.find('\n'));
    return !found.empty();
  });
  return found;
}

}  // namespace WindowTest
