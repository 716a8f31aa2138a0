// The setup application's entry: the file-creation mask, then the
// application's loop (BootstrapperAppDelegate.h) over the installer's road
// (BootstrapperLib/Stages/InstallRoad.h); with TARNWICK_STAGE_SCRIPT or
// TARNWICK_STAGE_PACE set, over the scripted stand-in road instead
// (StandInRoad.h), which needs no update agent.
#include "BootstrapperLib/Stages/InstallRoad.h"
#include "CocoaUI/BootstrapperAppDelegate.h"
#include "CocoaUI/StandInRoad.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // Every file and folder the installer makes gets the mode it asks for
  // (at most 0755 and 0644); the mask only keeps the toolkit's own files,
  // made 0666, from being writable by everyone.
  umask(022);
  if (!std::getenv("TARNWICK_STAGE_SCRIPT") && !std::getenv("TARNWICK_STAGE_PACE"))
    return ApplicationMain(argc, argv, Bootstrapper::InstallRoad::Factory());
  SetupCli::StageScript script;
  std::string message;
  if (!StandInRoad::ScriptFromEnvironment(script, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  return ApplicationMain(argc, argv, StandInRoad::Factory(script));
}
