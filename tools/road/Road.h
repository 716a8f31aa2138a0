// Road — the setup program's whole road against the stand-ins: from an
// empty service folder to a launched desktop client, every stand-in a real
// process on 127.0.0.1, all in a temporary folder that is gone at the end.
//
// A run makes the folder, starts the analytics collectors (on the ports the
// build's collector addresses name), the patch service, the download
// server, and lays out the update agent's scenario; then it runs a copy of
// the installer bundle in it, in its window (on the user's display, or on
// an X server of its own when there is none, where it also does what the
// user would: the install button, Return on the error screen) or headless,
// tells the road as it runs (Account.h), and ends every process it started
// or that the road started (the agent, the client), whatever happens: a
// failure, Ctrl-C, SIGTERM.
//
// What the folder held (journals, logs, the window's frames and
// screenshots, crash reports; not the bundles) is copied to `keep` first
// when one is named, with the journals of the servers that keep theirs in
// memory ("patchservice.journal", "downloads.journal") and the times the
// installer's runs began ("installer.starts": microseconds of the realtime
// clock, as the journals' stamps, one run a line).
#pragma once

#include <string>

namespace Road {

enum class Kind {
  Install,     // the main road: a first install, ending with the client launched
  SelfUpdate,  // the patch service announces a newer setup build first
  Error,       // the agent fails the install: the road ends on the error screen
  Crash,       // the installer crashes on the way, then runs again to the end
};

struct Options {
  Kind kind = Kind::Install;
  std::string installer;  // the setup application bundle (".app") to run
  bool window = true;     // false: the bundle is the headless build
  // The road plays the user (the install button, Return on the error
  // screen) also on a display it was given; on its own X server it always
  // does.
  bool drive = false;
  std::string keep;       // a folder that receives what the road left
  // The signed setup archive of the newer build the download server serves
  // on the self-update road, and that build's number.
  std::string updateArchive;
  int updateBuild = 0;
  // Milliseconds the agent takes for its own update and for the install.
  int agentUpdateMs = 300;
  int installMs = 1500;
};

// Runs the road; the installer's exit status (of its last run), or 1 when
// the road could not be set up, 130 when it was interrupted.
int Run(const Options& options);

}  // namespace Road
