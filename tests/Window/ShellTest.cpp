// The application shell under Xvfb: the window as the X server sees it,
// input in the window's y-up coordinates, the close request, the menu
// popup, the folder chooser with the timer running through it, and
// termination.
#include "ShellFixture.h"
#include "Support/Files.h"
#include "canvas/Canvas.h"
#include "shell/Menu.h"
#include "shell/Window.h"

#include <X11/Xlib.h>
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace {

using Platform::Shell::Frame;
using Platform::Shell::Point;
using WindowTest::PumpUntil;
using WindowTest::RunTool;

// Every event as a line.
class RecordedEvents : public Platform::Shell::WindowEvents {
 public:
  void Draw(platform::Canvas&) override { ++draws; }
  void MouseDown(const Point& p) override { Note("down", p); }
  void MouseUp(const Point& p) override { Note("up", p); }
  void MouseDragged(const Point& p) override { Note("drag", p); }
  void MouseEntered(const Point& p) override { Note("entered", p); }
  void MouseExited(const Point& p) override { Note("exited", p); }
  bool KeyDown(uint32_t character) override {
    lines.push_back("key " + std::to_string(character));
    return true;
  }
  void CloseRequested() override { lines.push_back("close"); }

  bool Saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  int draws = 0;
  std::vector<std::string> lines;

 private:
  void Note(const char* what, const Point& p) {
    lines.push_back(std::string(what) + " " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
  }
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WINDOW_TEST_NEEDS_DISPLAY();
    m_title = "shell-test-" + std::to_string(++s_count);
    // 200 x 100 at x 100, its top edge 400 points below the top of a
    // 1024-point screen.
    m_window = Platform::Shell::CreateToolkitWindow({100, 524, 200, 100});
    m_window->SetTitle(m_title);
    m_window->SetEvents(&m_events);
  }

  // Shows the window and waits until it is drawn and the X server has it.
  std::string Show() {
    m_window->MakeKeyAndOrderFront();
    EXPECT_TRUE(PumpUntil([&] { return m_events.draws > 0; }));
    return WindowTest::FindWindow(m_title);
  }

  std::string Info(const std::string& id) {
    std::string output;
    RunTool({"xwininfo", "-id", id}, &output);
    return output;
  }

  // xdotool on the X server, then the events it caused.
  bool Xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunTool(command) == 0;
  }

  static inline int s_count = 0;
  std::string m_title;
  RecordedEvents m_events;
  std::unique_ptr<Platform::Shell::Window> m_window;
};

TEST_F(ShellTest, TheWindowIsBorderlessWithAlphaAndHiddenUntilShown) {
  const std::string hidden = WindowTest::FindWindow(m_title);
  ASSERT_FALSE(hidden.empty());
  EXPECT_THAT(Info(hidden), ::testing::HasSubstr("Map State: IsUnMapped"));
  EXPECT_FALSE(m_window->IsVisible());

  const std::string id = Show();
  ASSERT_EQ(id, hidden);
  const std::string info = Info(id);
  EXPECT_THAT(info, ::testing::HasSubstr("Map State: IsViewable"));
  EXPECT_THAT(info, ::testing::HasSubstr("Depth: 32"));
  EXPECT_THAT(info, ::testing::HasSubstr("Absolute upper-left X:  100"));
  EXPECT_THAT(info, ::testing::HasSubstr("Absolute upper-left Y:  400"));
  EXPECT_THAT(info, ::testing::HasSubstr("Width: 200"));
  EXPECT_THAT(info, ::testing::HasSubstr("Height: 100"));
  // No decorations asked of a window manager.
  std::string hints;
  RunTool({"xprop", "-id", id, "_MOTIF_WM_HINTS"}, &hints);
  EXPECT_THAT(hints, ::testing::HasSubstr("= 0x2, 0x0"));

  // Frames are y-up from the bottom of the screen.
  const Platform::Shell::ScreenInfo screen = m_window->Screen();
  EXPECT_EQ(screen.frame, (Frame{0, 0, 1280, 1024}));
  EXPECT_EQ(screen.menuBarHeight, 0);
  m_window->SetFrame({10, 20, 300, 150});
  EXPECT_TRUE(PumpUntil([&] {
    const std::string moved = Info(id);
    return moved.find("Absolute upper-left Y:  854") != std::string::npos &&
           moved.find("Width: 300") != std::string::npos && moved.find("Height: 150") != std::string::npos;
  })) << Info(id);
  EXPECT_EQ(m_window->GetFrame(), (Frame{10, 20, 300, 150}));
}

TEST_F(ShellTest, InputArrivesInTheWindowsUpwardCoordinates) {
  ASSERT_FALSE(Show().empty());
  m_window->SetTrackingAreas({{10, 10, 40, 20}});
  // The window's top-left is (100, 400) on the X screen: (120, 485) there
  // is (20, 15) in the window, inside the tracking area.
  ASSERT_TRUE(Xdotool({"mousemove", "250", "450"}));
  ASSERT_TRUE(Xdotool({"mousemove", "120", "485"}));
  EXPECT_TRUE(PumpUntil([&] { return m_events.Saw("entered 20,15"); }));
  ASSERT_TRUE(Xdotool({"mousedown", "1"}));
  ASSERT_TRUE(Xdotool({"mousemove", "160", "460"}));
  ASSERT_TRUE(Xdotool({"mouseup", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return m_events.Saw("up 60,40"); }));
  EXPECT_TRUE(m_events.Saw("down 20,15"));
  EXPECT_TRUE(m_events.Saw("drag 60,40"));
  EXPECT_TRUE(m_events.Saw("exited 60,40"));
  // Without the button, moving is no drag.
  ASSERT_TRUE(Xdotool({"mousemove", "170", "470"}));
  EXPECT_TRUE(PumpUntil([&] {
    const Point mouse = m_window->MouseLocationOnScreen();
    return mouse == Point{170, 1024 - 470};
  }));
  EXPECT_FALSE(m_events.Saw("drag 70,30"));

  ASSERT_TRUE(Xdotool({"key", "Return", "KP_Enter", "Escape", "a", "shift+b"}));
  EXPECT_TRUE(PumpUntil([&] { return m_events.Saw("key 98"); }));
  EXPECT_THAT(m_events.lines, ::testing::IsSupersetOf({"key 13", "key 3", "key 27", "key 97"}));
}

TEST_F(ShellTest, AskingToCloseLeavesTheWindowOpen) {
  const std::string id = Show();
  ASSERT_FALSE(id.empty());
  // What a window manager sends for the close box.
  Display* display = XOpenDisplay(WindowTest::ShellEnvironment::DisplayName().c_str());
  ASSERT_TRUE(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(display);
  EXPECT_TRUE(PumpUntil([&] { return m_events.Saw("close"); }));
  EXPECT_TRUE(m_window->IsVisible());
}

TEST_F(ShellTest, TheMenuPopsUpOnARightClickAndRunsItsItem) {
  ASSERT_FALSE(Show().empty());
  auto menu = std::make_shared<Platform::Shell::Menu>("Bootstrapper");
  int quits = 0;
  auto application = std::make_shared<Platform::Shell::Menu>("Bootstrapper");
  application->Add("Quit Bootstrapper", [&] { ++quits; });
  menu->Add("Bootstrapper", {}, application);
  menu->Add("Quit Bootstrapper", [&] { ++quits; });
  ASSERT_NE(menu->ItemWithTitle("Quit Bootstrapper"), nullptr);
  EXPECT_EQ(menu->ItemWithTitle("Hide Others"), nullptr);
  // A title changed after the menu was given shows in the popup.
  menu->ItemWithTitle("Quit Bootstrapper")->title = "Beenden";
  m_window->SetMenu(menu);

  ASSERT_TRUE(Xdotool({"mousemove", "150", "430"}));
  ASSERT_TRUE(Xdotool({"click", "3"}));
  std::string popup;
  EXPECT_TRUE(PumpUntil([&] {
    return RunTool({"xdotool", "search", "--onlyvisible", "--class", "window-test"}, &popup) == 0 &&
           std::count(popup.begin(), popup.end(), '\n') >= 2;
  }));
  // The popup is the other window of the program; its second row holds
  // the item with an action.
  std::istringstream ids(popup);
  std::string id, popupInfo;
  while (std::getline(ids, id)) {
    if (Info(id).find("Override Redirect State: yes") != std::string::npos) popupInfo = Info(id);
  }
  const auto number = [&](const std::string& label) {
    const size_t at = popupInfo.find(label);
    return at == std::string::npos ? -1 : std::stoi(popupInfo.substr(at + label.size()));
  };
  const int left = number("Absolute upper-left X:"), top = number("Absolute upper-left Y:");
  const int width = number("Width:"), height = number("Height:");
  ASSERT_GT(height, 0) << popupInfo;
  ASSERT_TRUE(Xdotool({"mousemove", std::to_string(left + width / 2), std::to_string(top + height * 3 / 4)}));
  ASSERT_TRUE(Xdotool({"click", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return quits == 1; }));
  // The click went to the menu, not to the window below it.
  EXPECT_FALSE(m_events.Saw("down 70,26"));
}

TEST_F(ShellTest, TimersFireWhileTheFolderChooserIsOpen) {
  ASSERT_FALSE(Show().empty());
  TestSupport::TempDir dir;
  std::filesystem::create_directory(dir / "Games");

  int ticks = 0, ticksWhileOpen = 0;
  bool open = false;
  Platform::Shell::RepeatingTimer timer(1, [&] {
    ++ticks;
    if (open) ++ticksWhileOpen;
  });
  // The chooser is answered from inside its own loop once the timer has
  // fired there a while.
  Platform::Shell::RepeatingTimer answer(5, [&] {
    if (ticksWhileOpen < 20) return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data)) continue;
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(w->data), (dir / "Games").c_str());
      gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT);
    }
    g_list_free(windows);
  });
  open = true;
  const std::optional<std::string> chosen =
      m_window->ChooseFolder({"Please choose a directory to install to:", "Save", dir.path(), true});
  open = false;
  EXPECT_GE(ticksWhileOpen, 20);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, dir / "Games");
}

TEST_F(ShellTest, ACancelledChooserGivesNothing) {
  ASSERT_FALSE(Show().empty());
  Platform::Shell::RepeatingTimer answer(20, [&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(windows);
  });
  EXPECT_FALSE(m_window->ChooseFolder({"Choose", "Save", "/nonexistent/folder", true}).has_value());
}

class CountingDelegate : public Platform::Shell::ApplicationDelegate {
 public:
  bool ShouldTerminate() override { return ++asked > 1; }
  void WillTerminate() override { ++told; }
  int asked = 0, told = 0;
};

TEST(ShellApplicationTest, TerminationWaitsForTheDelegatesConsent) {
  WINDOW_TEST_NEEDS_DISPLAY();
  CountingDelegate delegate;
  Platform::Shell::Application::SetDelegate(&delegate);
  // Work posted from another thread runs on this one, in the loop.
  std::atomic<int> posted{0};
  std::thread([&] {
    Platform::Shell::Application::Post([&] {
      ++posted;
      Platform::Shell::Application::Terminate();  // refused
      Platform::Shell::Application::Post([] { Platform::Shell::Application::Terminate(); });
    });
  }).join();
  Platform::Shell::Application::Run();
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(delegate.asked, 2);
  EXPECT_EQ(delegate.told, 1);
  Platform::Shell::Application::SetDelegate(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WindowTest::ShellEnvironment);
  return RUN_ALL_TESTS();
}
