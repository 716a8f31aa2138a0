// setup-road — the setup program's whole road against the stand-ins, told
// as it runs (see Road.h).
//
//   setup-road [--selfupdate | --error | --crash] [--headless] [--drive]
//              [--installer APP] [--keep DIR] [--agent-update-ms N] [--install-ms N]
//
// Without a road named it is the main one: a first install from an empty
// service folder to the launched client. --selfupdate has the patch
// service announce a newer setup build first, --error has the agent fail
// the install, --crash has the installer crash on the way (its crash
// report, the reporter's start) and run again. The installer is the setup
// application this build made, in its window; --headless runs its headless
// build instead, and --installer another bundle. The window opens on the
// display DISPLAY names, where the user answers it (--drive: the road
// does), or on an X server of the road's own, where the road answers it
// and takes a screenshot of each screen. --keep copies what the
// road left (journals, logs, frames, screenshots) into DIR. The scripted
// durations of the agent's own update and of the install are 300 and 1500
// ms unless given.
//
// Exit status: the installer's (of its last run); 1 when the road could not
// be set up, 2 for a usage error, 130 when interrupted.
#include "Road.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage() {
  std::fputs("usage: setup-road [--selfupdate | --error | --crash] [--headless] [--drive] [--installer APP]\n"
             "                  [--keep DIR] [--agent-update-ms N] [--install-ms N]\n",
             stderr);
  return 2;
}

bool ReadMilliseconds(const char* text, int& value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || number < 0 || number > 600'000) return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Road::Options options;
  bool headless = false;
  std::string installer;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool valued = i + 1 < argc;
    if (option == "--selfupdate") {
      options.kind = Road::Kind::SelfUpdate;
    } else if (option == "--error") {
      options.kind = Road::Kind::Error;
    } else if (option == "--crash") {
      options.kind = Road::Kind::Crash;
    } else if (option == "--headless") {
      headless = true;
    } else if (option == "--drive") {
      options.drive = true;
    } else if (option == "--installer" && valued) {
      installer = argv[++i];
    } else if (option == "--keep" && valued) {
      options.keep = argv[++i];
    } else if (option == "--agent-update-ms" && valued) {
      if (!ReadMilliseconds(argv[++i], options.agentUpdateMs)) return Usage();
    } else if (option == "--install-ms" && valued) {
      if (!ReadMilliseconds(argv[++i], options.installMs)) return Usage();
    } else {
      return Usage();
    }
  }
  if (headless && options.kind == Road::Kind::SelfUpdate && installer.empty()) {
    // The newer build the download server offers is the windowed application.
    std::fputs("setup-road: the newer setup build is the windowed application: --selfupdate runs without --headless\n",
               stderr);
    return 2;
  }
  options.window = !headless;
  options.installer = !installer.empty() ? installer : headless ? SETUP_ROAD_HEADLESS_APP : SETUP_ROAD_WINDOW_APP;
  options.updateArchive = SETUP_ROAD_UPDATE_ARCHIVE;
  options.updateBuild = SETUP_ROAD_UPDATE_BUILD;
  if (options.installer.empty()) {
    std::fprintf(stderr, "setup-road: this build has no %s setup application\n", headless ? "headless" : "windowed");
    return 1;
  }
  return Road::Run(options);
}
