// The application's loop over GTK on X11.
#include "shell/Application.h"

#include <gtk/gtk.h>


namespace Platform::Shell {
namespace {

// Main thread only, but for the flag `Post` reads.
ApplicationDelegate* s_delegate = nullptr;
bool s_initialized = false;
bool s_terminated = false;

gboolean RunPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool Application::Initialize(int& argc, char**& argv) {
  if (s_initialized) return true;
  gdk_set_allowed_backends("x11");
  s_initialized = gtk_init_check(&argc, &argv);
  return s_initialized;
}

bool Application::Initialized() { return s_initialized; }

void Application::Run() {
  if (!s_initialized || s_terminated) return;
  gtk_main();
  if (s_terminated && s_delegate) s_delegate->WillTerminate();
}

void Application::Terminate() {
  if (s_terminated) return;
  if (s_delegate && !s_delegate->ShouldTerminate()) return;
  s_terminated = true;
  // Leaves the outermost loop (a modal panel's own loop ends first) and
  // `Run` tells the delegate; without a running loop, the next turn of the
  // loop's work does. Either way nothing that asked for the end is still
  // on the stack then.
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    Post([] {
      if (s_delegate) s_delegate->WillTerminate();
    });
  }
}

void Application::SetDelegate(ApplicationDelegate* delegate) { s_delegate = delegate; }

void Application::Post(std::function<void()> work) {
  // GLib's default context takes sources from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunPosted, new std::function<void()>(std::move(work)), &FreePosted);
}

void Application::RunPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void Application::ShowAboutPanel(const std::string& name, const std::string& version) {
  gtk_show_about_dialog(nullptr, "program-name", name.c_str(), "version", version.c_str(), nullptr);
}

RepeatingTimer::RepeatingTimer(uint32_t intervalMs, std::function<void()> fire)
    : m_fire(std::move(fire)), m_source(g_timeout_add_full(G_PRIORITY_DEFAULT, intervalMs, &Fire, this, nullptr)) {}

RepeatingTimer::~RepeatingTimer() { g_source_remove(m_source); }

int RepeatingTimer::Fire(void* self) {
  // Nothing of the timer is touched after the work: the work may end it.
  static_cast<RepeatingTimer*>(self)->m_fire();
  return G_SOURCE_CONTINUE;
}

}  // namespace Platform::Shell
