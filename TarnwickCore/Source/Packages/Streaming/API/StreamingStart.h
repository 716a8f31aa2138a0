// Shared by the start of streaming and its stop.
#pragma once

#include "Tarnwick/Lock.h"

namespace Tarnwick::Streaming {

// Taken by `InitializeStreaming` and `ShutdownStreaming` (recursive: the stop
// runs again, and finds nothing to do, when its own layer shuts down).
Lock::Mutex& StartStopMutex();

}  // namespace Tarnwick::Streaming
