// The setup application's entry: the file-creation mask, then the
// application's loop (BootstrapperAppDelegate.h) over the stand-in road.
#include "CocoaUI/BootstrapperAppDelegate.h"
#include "CocoaUI/StandInRoad.h"

#include <sys/stat.h>

#include <cstdio>

int main(int argc, char** argv) {
  // Every file and folder the installer makes gets the mode it asks for
  // (at most 0755 and 0644); the mask only keeps the toolkit's own files,
  // made 0666, from being writable by everyone.
  umask(022);
  SetupCli::StageScript script;
  std::string message;
  if (!StandInRoad::ScriptFromEnvironment(script, message)) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
  }
  return ApplicationMain(argc, argv, StandInRoad::Factory(script));
}
