// The core library's exception server: what its handler thread runs for
// each message of its port.
#pragma once

#include "exceptions/ExceptionPorts.h"

namespace System_Debug {

using Platform::Exceptions::kern_return_t;

// Decodes an exception message (ids 2401 and 2405) and handles it with the
// routine below; KERN_INVALID_ARGUMENT for any other message.
kern_return_t tarnwick_core_exc_server(Platform::Exceptions::ExceptionMessage& message);
// Handles one exception: suspends the other threads, captures the faulting
// thread's registers, describes the exception and displays it as a fatal
// error. Never returns: the process ends with status 1.
[[noreturn]] kern_return_t tarnwick_core_catch_exception_raise(Platform::Exceptions::ExceptionPort* port,
                                                               uint32_t thread, uint32_t task, int32_t exception,
                                                               const int64_t* codes, uint32_t codeCount);
// The handler thread's body: serves the port until the process ends.
void* ExceptionHandlerThreadProc(void* port);

}  // namespace System_Debug
