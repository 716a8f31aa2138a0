// The core library's exception handler: its port and thread, and the
// handling of one exception as a fatal error display.
#include "System/Debug/Exceptions/ExceptionServer.h"
#include "System/Debug/Stack/ThreadContext.h"
#include "Tarnwick/Debug/Crash.h"
#include "Tarnwick/Debug/Exceptions.h"
#include "userdefaults/UserDefaults.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace System_Debug {

namespace Exceptions = Platform::Exceptions;

namespace {
std::atomic<uint32_t> s_handlerThread{0};
// The longest a fatal exception's report may take before the process ends
// anyway (a suspended thread may hold a lock the report needs).
constexpr uint32_t kReportTimeLimitMs = 30'000;
}  // namespace

void* ExceptionHandlerThreadProc(void* argument) {
  auto* port = static_cast<Exceptions::ExceptionPort*>(argument);
  s_handlerThread.store(Exceptions::CurrentThread());
  for (;;) {
    Exceptions::ExceptionMessage* message = port->Receive();
    // An exception that is handled ends the process inside the server call, so a reply goes out
    // only for messages with an id the server refuses.
    port->Reply(message, tarnwick_core_exc_server(*message));
  }
  return nullptr;
}

kern_return_t tarnwick_core_exc_server(Exceptions::ExceptionMessage& message) {
  if (message.id != Exceptions::kExceptionRaiseId && message.id != Exceptions::kMachExceptionRaiseId)
    return Exceptions::KERN_INVALID_ARGUMENT;
  int64_t codes[2] = {message.codes[0], message.codes[1]};
  if (message.id == Exceptions::kExceptionRaiseId) {
    // The older message form carries 32-bit codes. The cast keeps the low half with its sign, so
    // 0xFFFFFFFF becomes -1, while the 64-bit form passes unchanged.
    codes[0] = static_cast<int32_t>(codes[0]);
    codes[1] = static_cast<int32_t>(codes[1]);
  }
  tarnwick_core_catch_exception_raise(nullptr, message.thread, static_cast<uint32_t>(Exceptions::ProcessID()),
                                      message.exception, codes, message.codeCount);
}

kern_return_t tarnwick_core_catch_exception_raise(Exceptions::ExceptionPort*, uint32_t thread, uint32_t, int32_t type,
                                                  const int64_t* codes, uint32_t count) {
  // Armed before any thread is suspended, because from then on the report could wait for ever on a
  // lock.
  Exceptions::ArmWatchdog(kReportTimeLimitMs, 1);
  const Exceptions::ThreadPort self = Exceptions::CurrentThread();
  Exceptions::ThreadSuspender suspender;
  // This thread is named as the exception to the suspension, since it has to go on and write the
  // report.
  suspender.Suspend(&self, 1);
  // An exception in the handler thread itself cannot be reported by that same thread, so the
  // process ends at once.
  if (thread == self) ::_exit(1);

  static Tarnwick::Debug::SContext context;  // one exception is handled, by this thread only
  std::memset(&context, 0, sizeof context);
  Tarnwick::Debug::ConvertContext(context, thread);

  char shortText[80];
  char description[256];
  Tarnwick::Debug::FormatExceptionTexts(type, codes, count, shortText, sizeof shortText, description,
                                        sizeof description);
  // Null means that another error already holds the buffer; the process then ends without a second
  // report.
  if (Tarnwick::Debug::ErrorInfo* error = Tarnwick::Debug::AcquireErrorBuffer(Tarnwick::Debug::kFatalException)) {
    error->name = shortText;
    error->text = description;
    error->context = &context;
    // Usually does not return. If the filter took the error or a display was already running, the
    // _exit below still ends the process.
    Tarnwick::Debug::DisplayError(error);
    Tarnwick::Debug::ReleaseErrorBuffer(error);
  }
  ::_exit(1);
}

}  // namespace System_Debug

namespace Tarnwick::Debug {

namespace Exceptions = Platform::Exceptions;

int InitializeExceptionHandler() {
  // Zero means success as well as switched off by the user default, so a caller cannot tell the
  // two apart.
  if (Platform::UserDefaults::GetBool("DisableExceptionHandler")) return 0;
  Exceptions::PrepareThread();
  // Started before the handler thread exists, because handling an exception begins by arming it.
  Exceptions::StartWatchdog();
  // On the heap because the thread goes on receiving from it long after this function has
  // returned.
  auto* port = new Exceptions::ExceptionPort(1);
  const uint32_t mask =
      Exceptions::EXC_MASK_BAD_ACCESS | Exceptions::EXC_MASK_BAD_INSTRUCTION | Exceptions::EXC_MASK_ARITHMETIC;
  // 64-bit codes, so that fault addresses arrive whole.
  if (const int error = Exceptions::SetTaskExceptionPorts(
          mask, port, Exceptions::EXCEPTION_DEFAULT | Exceptions::MACH_EXCEPTION_CODES, Exceptions::x86_THREAD_STATE))
    return error;
  pthread_t thread;
  return ::pthread_create(&thread, nullptr, System_Debug::ExceptionHandlerThreadProc, port);
}

void TerminateExceptionHandler() {}

void ConvertContext(SContext& context, uint32_t thread) {
  Exceptions::SavedThread saved;
  // If the state cannot be read, the registers keep what the caller put there, which is zeros in
  // the exception path. The thread number is set either way, so the report can still name the
  // thread.
  if (Exceptions::GetThreadState(thread, saved)) System_Debug::FillContext(context, saved.thread);
  context.thread = thread;
}

}  // namespace Tarnwick::Debug
