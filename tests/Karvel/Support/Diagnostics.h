// The archive engine's diagnostic lines of a scope, kept for the test to
// read instead of going to the standard error stream.
#pragma once

#include "Tarnwick/Karvel/Diagnostics.h"

#include <mutex>
#include <string>

namespace KarvelTest {

class CapturedDiagnostics {
 public:
  CapturedDiagnostics() { Tarnwick::Karvel::SetDiagnosticSink(&Keep, this); }
  ~CapturedDiagnostics() { Tarnwick::Karvel::SetDiagnosticSink(nullptr, nullptr); }
  CapturedDiagnostics(const CapturedDiagnostics&) = delete;
  CapturedDiagnostics& operator=(const CapturedDiagnostics&) = delete;

  // Every line so far, in the order they came.
  std::string Text() const {
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_text;
  }

 private:
  static void Keep(void* self, const char* line) {
    auto* captured = static_cast<CapturedDiagnostics*>(self);
    const std::lock_guard<std::mutex> guard(captured->m_lock);
    captured->m_text += line;
  }

  mutable std::mutex m_lock;
  std::string m_text;
};

}  // namespace KarvelTest
