// Vantor — the stand-in desktop client, run from its bundle Vantor.app, as
// the update agent installs and launches it.
//
//   Vantor.app/Contents/MacOS/Vantor [ARGUMENTS...]
//
// It journals its start with every argument as it received it (one journal
// line, see standins/agent/Journal.h) and then stays until it is told to
// quit: SIGTERM or SIGINT, the file "Vantor.quit" appearing beside the
// bundle, or the bundle being removed or moved away; after an hour it ends
// by itself. It journals "quit" with the reason and ends with status 0.
//
// The journal is "Vantor.journal" beside the bundle (TW_CLIENT_JOURNAL
// overrides it); every launch appends to it. A quit file already there at
// the start is a stale one and is removed.
#include "Journal.h"

#include "bundle/Bundle.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace Journal = Standin::Journal;

namespace {

constexpr int kLifetimeMs = 3'600'000;

// Waits for a reason to quit and names it.
std::string WaitForQuit(int signals, int watch, const std::string& bundleName, const std::string& quitName) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd entries[2] = {{signals, POLLIN, 0}, {watch, POLLIN, 0}};
    const int ready = poll(entries, 2, kLifetimeMs);
    if (ready == 0) return "lifetime";
    if (ready < 0) {
      if (errno == EINTR) continue;
      return "error";
    }
    if (entries[0].revents) return "signal";
    const ssize_t got = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return "bundle_removed";
      if (event->len && (event->mask & (IN_DELETE | IN_MOVED_FROM)) && bundleName == event->name) {
        return "bundle_removed";
      }
      if (event->len && (event->mask & (IN_CREATE | IN_MOVED_TO)) && quitName == event->name) return "quit_file";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bundle = Platform::Bundle::MainBundlePath();
  if (bundle.size() < 5 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) {
    std::fprintf(stderr, "Vantor: not started from a bundle (%s)\n", bundle.c_str());
    return 2;
  }
  const std::string folder = bundle.substr(0, bundle.rfind('/'));
  const std::string stem = bundle.substr(0, bundle.size() - 4);
  const std::string quitName = stem.substr(stem.rfind('/') + 1) + ".quit";

  Journal::Writer journal;
  const char* given = std::getenv("TW_CLIENT_JOURNAL");
  journal.Open(given && *given ? given : stem + ".journal");

  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGTERM);
  sigaddset(&terminating, SIGINT);
  sigprocmask(SIG_BLOCK, &terminating, nullptr);
  const int signals = signalfd(-1, &terminating, SFD_CLOEXEC);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (signals < 0 || watch < 0) return 1;
  // Watching comes first, so a quit file made right after the start is seen.
  inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
  unlink((folder + "/" + quitName).c_str());

  std::vector<std::string> arguments(argv + 1, argv + argc);
  char cwd[PATH_MAX] = {};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  {
    Journal::Line line("start");
    journal.Write(line.Add("pid", static_cast<int64_t>(getpid()))
                      .Add("arguments", arguments)
                      .Add("bundle", bundle)
                      .Add("cwd", cwd));
  }

  const std::string reason = WaitForQuit(signals, watch, bundle.substr(folder.size() + 1), quitName);
  Journal::Line line("quit");
  journal.Write(line.Add("pid", static_cast<int64_t>(getpid())).Add("reason", reason));
  return 0;
}
