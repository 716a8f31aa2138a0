// The window over GTK on X11: a borderless top-level with an RGBA visual,
// one drawing area for its content, and the target's y-up coordinates
// made from X11's y-down ones at the edges of this file.
#include "canvas/CairoCanvas.h"
#include "shell/Application.h"
#include "shell/Menu.h"
#include "shell/Window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace Platform::Shell {
namespace {

// The height of the whole X screen, from which y-up coordinates count.
double RootHeight() { return gdk_window_get_height(gdk_get_default_root_window()); }

// The character of a key without modifiers, as the target gives it.
uint32_t CharacterOf(const GdkEventKey* event) {
  // Stays in use when the translation below fails.
  guint keyval = event->keyval;
  // The key's own symbol, without Shift and the like.
  guint plain = 0;
  // Looks the physical key up again with no modifiers but in the event's own layout group: Shift+A
  // arrives as 'A' and becomes 'a'.
  if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          event->hardware_keycode, GdkModifierType(0), event->group, &plain, nullptr,
                                          nullptr, nullptr)) {
    keyval = plain;
  }
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_ISO_Enter:
      return kKeyReturn;
    case GDK_KEY_KP_Enter:
      return kKeyEnter;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return kKeyTab;
    case GDK_KEY_Escape:
      return kKeyEscape;
    case GDK_KEY_BackSpace:
      return kKeyDelete;
    default:
      // Gives 0 for keys that stand for no character, such as the arrows.
      return gdk_keyval_to_unicode(keyval);
  }
}

// GTK calls the static handlers with a raw `this`, and they turn events into `WindowEvents` calls
// in y-up coordinates. The object must therefore stay at one address while its widgets live.
class ToolkitWindow : public Window {
 public:
  explicit ToolkitWindow(const Frame& frame) {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A reference of our own beside the one GTK holds on top-levels; it keeps `m_window` valid
    // until the destructor's unref.
    g_object_ref_sink(m_window);
    gtk_window_set_decorated(GTK_WINDOW(m_window), FALSE);
    gtk_widget_set_app_paintable(m_window, TRUE);
    // The visual must be set before the window is realized. Without an RGBA one the default visual
    // stays.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window))) {
      gtk_widget_set_visual(m_window, rgba);
    }
    m_area = gtk_drawing_area_new();
    gtk_widget_set_app_paintable(m_area, TRUE);
    // GDK delivers only the event kinds a widget has asked for, so a new pointer handler may need
    // its mask added here.
    gtk_widget_add_events(m_area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
    gtk_widget_set_can_focus(m_area, TRUE);
    gtk_container_add(GTK_CONTAINER(m_window), m_area);
    gtk_widget_show(m_area);

    g_signal_connect(m_area, "draw", G_CALLBACK(&ToolkitWindow::OnDraw), this);
    g_signal_connect(m_area, "button-press-event", G_CALLBACK(&ToolkitWindow::OnButtonPress), this);
    g_signal_connect(m_area, "button-release-event", G_CALLBACK(&ToolkitWindow::OnButtonRelease), this);
    g_signal_connect(m_area, "motion-notify-event", G_CALLBACK(&ToolkitWindow::OnMotion), this);
    g_signal_connect(m_area, "leave-notify-event", G_CALLBACK(&ToolkitWindow::OnLeave), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(&ToolkitWindow::OnKey), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&ToolkitWindow::OnDelete), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(&ToolkitWindow::OnState), this);
    SetFrame(frame);
    // The window exists from now on, as the target's does, but shows only
    // when brought to the front.
    gtk_widget_realize(m_window);
  }

  ~ToolkitWindow() override {
    // The popup goes first, while `m_area`, the widget it is attached to, still exists.
    if (m_popup) gtk_widget_destroy(m_popup);
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
  }

  void SetEvents(WindowEvents* events) override { m_events = events; }
  void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(m_window), title.c_str()); }
  void SetMenu(std::shared_ptr<Menu> menu) override { m_menu = std::move(menu); }

  Frame GetFrame() const override { return m_frame; }

  // `m_frame` keeps the values as asked for, while X11 gets them cut to whole pixels and at least
  // 1 by 1. `GetFrame` and `Center` work from the former.
  void SetFrame(const Frame& frame) override {
    m_frame = frame;
    const int width = std::max(1, static_cast<int>(frame.width)), height = std::max(1, static_cast<int>(frame.height));
    // The size request is also the least size of the window, so it has to change before the resize
    // or the window could not shrink.
    gtk_widget_set_size_request(m_area, width, height);
    gtk_window_resize(GTK_WINDOW(m_window), width, height);
    // X11 wants the top edge counted downwards: on a screen 1080 high, a frame with y 100 and
    // height 300 has its top at 1080 - 400 = 680.
    gtk_window_move(GTK_WINDOW(m_window), static_cast<int>(frame.x),
                    static_cast<int>(RootHeight() - (frame.y + frame.height)));
  }

  void SetOrigin(const Point& origin) override { SetFrame({origin.x, origin.y, m_frame.width, m_frame.height}); }

  void Center() override {
    const ScreenInfo screen = Screen();
    const Frame& visible = screen.visibleFrame;
    // As the target centres: horizontally in the middle, a third of the
    // free height from the top.
    const double x = visible.x + (visible.width - m_frame.width) * 0.5;
    // With 1050 visible and a window 450 high, 600 are free: y lies 400 above the visible bottom,
    // which leaves 200 over the window. A window taller than the screen makes this negative and
    // sticks out at both ends.
    const double free = visible.height - m_frame.height;
    const double y = visible.y + free - free / 3.0;
    SetOrigin({std::floor(x), std::floor(y)});
  }

  ScreenInfo Screen() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display need not have a primary monitor; the first one then serves. With no monitor at all
    // the caller gets a default `ScreenInfo`.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    ScreenInfo info;
    if (!monitor) return info;
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    const double root = RootHeight();
    // A y-up rectangle starts at its bottom edge, hence y plus height is taken from the root
    // height: a monitor at y 0, 1080 high, on a root of 1440 gets y 360.
    info.frame = {double(geometry.x), root - (geometry.y + geometry.height), double(geometry.width),
                  double(geometry.height)};
    info.visibleFrame = {double(workarea.x), root - (workarea.y + workarea.height), double(workarea.width),
                         double(workarea.height)};
    // Only space reserved at the top counts: a work area starting 27 below the monitor's top gives
    // 27, a panel at the bottom gives 0.
    info.menuBarHeight = std::max(0, workarea.y - geometry.y);
    return info;
  }

  Point MouseLocationOnScreen() const override {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {double(x), RootHeight() - y};
  }

  void MakeKeyAndOrderFront() override {
    gtk_widget_show(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
    gtk_widget_grab_focus(m_area);
    // The frame again: a window mapped for the first time takes its place now.
    SetFrame(m_frame);
  }

  // Stays true while the window is iconified, since that does not hide the widget;
  // `IsMiniaturized` tells the two apart.
  bool IsVisible() const override { return gtk_widget_get_visible(m_window); }
  // Follows the state events, so it changes once the window manager has acted and not as soon as
  // `Miniaturize` returns.
  bool IsMiniaturized() const override { return m_iconified; }
  void Miniaturize() override { gtk_window_iconify(GTK_WINDOW(m_window)); }
  void Deminiaturize() override { gtk_window_deiconify(GTK_WINDOW(m_window)); }

  // Only queues the work: `OnDraw` runs later from the loop, and several requests may end in one
  // drawing.
  void SetNeedsDisplay() override { gtk_widget_queue_draw(m_area); }

  void SetTrackingAreas(const std::vector<Frame>& areas) override {
    m_areas = areas;
    // Keeps one flag per area, at the same index. All start as outside, so a pointer already
    // within a new area is reported as entering at its next motion, and the old areas get no exit.
    m_inside.assign(areas.size(), false);
  }

  std::optional<std::string> ChooseFolder(const FolderRequest& request) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), GTK_WINDOW(m_window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, request.prompt.c_str(), GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, request.createFolders);
    // A start folder that is empty or does not exist is passed over, and the chooser opens where
    // GTK sees fit.
    if (!request.startFolder.empty() && g_file_test(request.startFolder.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    std::optional<std::string> chosen;
    // Runs a loop of its own until the user answers, so timers, posted work and this window's
    // handlers may run before it returns. Any other response, closing the dialog included, gives
    // no folder.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // Only a folder of this machine: a remote location has no path.
      if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
        chosen = path;
        g_free(path);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

 private:
  // The window's own y-up coordinates of a point of the drawing area.
  Point Local(double x, double y) const { return {x, gtk_widget_get_allocated_height(m_area) - y}; }

  static gboolean OnDraw(GtkWidget* area, cairo_t* cairo, ToolkitWindow* self) {
    if (!self->m_events) return TRUE;
    platform::CairoCanvas canvas(cairo, static_cast<float>(gtk_widget_get_allocated_height(area)));
    self->m_events->Draw(canvas);
    return TRUE;
  }

  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, ToolkitWindow* self) {
    // A double click arrives as two presses already; its extra event is not one.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    if (event->button == GDK_BUTTON_SECONDARY) {
      self->PopUpMenu(reinterpret_cast<GdkEvent*>(event));
    } else if (event->button == GDK_BUTTON_PRIMARY && self->m_events) {
      // Set only when the press is passed on, so drags and the release are reported only after a
      // `MouseDown`.
      self->m_buttonDown = true;
      self->m_events->MouseDown(self->Local(event->x, event->y));
    }
    return TRUE;
  }

  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, ToolkitWindow* self) {
    if (event->button != GDK_BUTTON_PRIMARY || !self->m_buttonDown) return TRUE;
    self->m_buttonDown = false;
    if (self->m_events) self->m_events->MouseUp(self->Local(event->x, event->y));
    return TRUE;
  }

  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, ToolkitWindow* self) {
    const Point location = self->Local(event->x, event->y);
    // Exits and entries are reported before the drag to the same point.
    self->Track(location, true);
    // The event's own button state is checked as well, so a release that never arrived here does
    // not turn later motion into drags.
    if (self->m_buttonDown && (event->state & GDK_BUTTON1_MASK) && self->m_events) {
      self->m_events->MouseDragged(location);
    }
    return TRUE;
  }

  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, ToolkitWindow* self) {
    // A grab (the button held, a popup) is no leaving.
    if (event->mode != GDK_CROSSING_NORMAL) return TRUE;
    self->Track(self->Local(event->x, event->y), false);
    return TRUE;
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, ToolkitWindow* self) {
    // True ends the handling of the key; false lets GTK go on with its own, such as moving the
    // focus.
    return self->m_events && self->m_events->KeyDown(CharacterOf(event));
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, ToolkitWindow* self) {
    // Closing is left to the listener, as GTK would otherwise destroy the window on this event.
    if (self->m_events) self->m_events->CloseRequested();
    return TRUE;  // the window stays
  }

  static gboolean OnState(GtkWidget*, GdkEventWindowState* event, ToolkitWindow* self) {
    self->m_iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  // Reports the areas the pointer left, then those it entered; `inWindow`
  // false leaves them all.
  void Track(const Point& location, bool inWindow) {
    // The flags stay untouched without a listener, so one set later still hears of the area the
    // pointer is in.
    if (!m_events) return;
    std::vector<size_t> entered;
    for (size_t i = 0; i < m_areas.size(); ++i) {
      const Frame& area = m_areas[i];
      // The left and bottom edges belong to an area, the right and top ones do not: of two areas
      // spanning 0 to 10 and 10 to 20, x = 10 lies only in the second.
      const bool inside = inWindow && area.x <= location.x && location.x < area.x + area.width &&
                          area.y <= location.y && location.y < area.y + area.height;
      if (inside == m_inside[i]) continue;
      m_inside[i] = inside;
      if (inside) {
        // Held back until the loop is done, so moving from a later area to an earlier one still
        // gives the exit first.
        entered.push_back(i);
      } else {
        m_events->MouseExited(location);
      }
    }
    // One call per area: entering two overlapping areas at once gives two calls, matched by an
    // exit for each.
    for (size_t i = 0; i < entered.size(); ++i) m_events->MouseEntered(location);
  }

  // The menu model as a popup, built anew so it shows the titles of now.
  static GtkWidget* BuildMenu(const Menu& menu) {
    GtkWidget* built = gtk_menu_new();
    for (const auto& item : menu.items()) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item->title.c_str());
      // A submenu takes precedence: the action of such an item is not connected. An item with
      // neither is shown but does nothing.
      if (item->submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), BuildMenu(*item->submenu));
      } else if (item->action) {
        // The handler owns a copy of the action, which `FreeAction` deletes when the entry's
        // handler goes away, so the popup does not depend on the model staying unchanged.
        g_signal_connect_data(entry, "activate", G_CALLBACK(&ToolkitWindow::OnMenuItem),
                              new std::function<void()>(item->action), &ToolkitWindow::FreeAction, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(built), entry);
    }
    gtk_widget_show_all(built);
    return built;
  }

  // `Post` gets its own copy, so the work still runs if the popup, and `action` with it, is
  // destroyed first.
  static void OnMenuItem(GtkMenuItem*, std::function<void()>* action) {
    // Run after the popup has gone, as a menu's action would.
    Application::Post(*action);
  }

  static void FreeAction(gpointer action, GClosure*) { delete static_cast<std::function<void()>*>(action); }

  void PopUpMenu(GdkEvent* event) {
    if (!m_menu) return;
    // A closed popup is kept until the next one is built or the window is destroyed, so at most
    // one exists at a time.
    if (m_popup) gtk_widget_destroy(m_popup);
    m_popup = BuildMenu(*m_menu);
    gtk_menu_attach_to_widget(GTK_MENU(m_popup), m_area, nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(m_popup), event);
  }

  GtkWidget* m_window = nullptr;
  GtkWidget* m_area = nullptr;
  GtkWidget* m_popup = nullptr;
  // Not owned, and may be null; the handlers check it before each use.
  WindowEvents* m_events = nullptr;
  std::shared_ptr<Menu> m_menu;
  Frame m_frame;
  std::vector<Frame> m_areas;
  std::vector<bool> m_inside;
  bool m_buttonDown = false;
  bool m_iconified = false;
};

}  // namespace

// GTK must have been initialized before this, as the constructor creates widgets at once. The
// window starts hidden.
std::unique_ptr<Window> CreateToolkitWindow(const Frame& frame) { return std::make_unique<ToolkitWindow>(frame); }

}  // namespace Platform::Shell
