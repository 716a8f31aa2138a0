// Opening a URL with the desktop's handler, and the URL cache switch.
#include "Tarnwick/URL.h"

#include "workspace/Workspace.h"

namespace Tarnwick::URL {

bool LaunchURL(const char* url) {
  if (!url) return false;
  return Platform::Workspace::CurrentURLOpener().Open(url);
}

void DisableCache() {
  // Downloads here never store responses: the cache this switches off does
  // not exist, so every call, the first included, leaves things as they are.
}

}  // namespace Tarnwick::URL
