// The engine's diagnostics: one sink for every line, the standard error
// stream unless a program sets another.
#include "Packages/Karvel/Archive/Diagnostics.h"

#include "Tarnwick/Karvel/Diagnostics.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace System_SFile {

namespace {

struct Sink {
  Sink() { Tarnwick::Lock::MutexCreate(lock); }
  Tarnwick::Lock::Mutex lock;
  Tarnwick::Karvel::DiagnosticSink sink TW_GUARDED_BY(lock) = nullptr;
  void* context TW_GUARDED_BY(lock) = nullptr;
};

// Built on first use and never destroyed: lines may come while the process
// exits.
Sink& TheSink() {
  static Sink* const sink = new Sink();
  return *sink;
}

// The line as it is shown: a control byte other than the final line feed
// becomes \xNN, as the archive tool shows names.
std::string Shown(const char* text) {
  std::string shown;
  for (const char* c = text; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if ((byte >= 0x20 && byte != 0x7F) || (byte == '\n' && c[1] == '\0')) {
      shown += *c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

}  // namespace

void Diagnose(const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::String::VFormat(text, sizeof(text), format, arguments);
  va_end(arguments);
  const std::string line = Shown(text);
  Sink& sink = TheSink();
  Tarnwick::Lock::ScopedMutex held(sink.lock);
  if (sink.sink) {
    sink.sink(sink.context, line.c_str());
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace System_SFile

void Tarnwick::Karvel::SetDiagnosticSink(DiagnosticSink sink, void* context) {
  System_SFile::Sink& current = System_SFile::TheSink();
  Tarnwick::Lock::ScopedMutex held(current.lock);
  current.sink = sink;
  current.context = context;
}
