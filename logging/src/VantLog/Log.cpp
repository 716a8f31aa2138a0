// Sources, statements and the sink registry.
//
// The registry (the sinks and their mutex) is made on first use and removed
// by `Shutdown`; a process-wide guard, made once on first use and kept for
// the life of the process, serialises its making, its removal and every
// dispatch, so a statement can never meet a registry being removed. Sinks
// are never destroyed here: whoever registered one owns it.
#include "VantLog/Log.h"

#include "VantLog/Host.h"

#include "Tarnwick/Lock.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vant::log {
namespace {

struct Registry {
  Mutex* const mutex = host::CreateMutex();
  std::vector<Sink*> sinks TW_GUARDED_BY(mutex);

  Registry() = default;
  ~Registry() { host::DestroyMutex(mutex); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
};

Tarnwick::Lock::DoOnceData g_guardOnce;
Mutex* g_guard = nullptr;
Registry* g_registry TW_GUARDED_BY(g_guard) = nullptr;
std::atomic<bool> g_inited{false};

Mutex* Guard() TW_RETURN_CAPABILITY(g_guard) {
  Tarnwick::Lock::DoOnce(g_guardOnce, [](void*) { g_guard = host::CreateMutex(); }, nullptr);
  return g_guard;
}

Registry& TheRegistry() TW_REQUIRES(g_guard) {
  if (!g_registry) g_registry = new Registry;
  return *g_registry;
}

// The text up to its first NUL.
std::string UpToNul(const std::string& text) { return std::string(text.c_str(), std::strlen(text.c_str())); }

}  // namespace

const Source g_defaultSource("Main", 0, 0);

const Source& GetVantLogSource() { return g_defaultSource; }

Source::Source(const char* name, int defaultLevel, uint32_t flags)
    : name_(name), levelVariable_(nullptr), flags_(flags), variableName_(std::string("Log.Source.") + name) {
  host::CreateVar(variableName_.c_str(), defaultLevel);
  levelVariable_ = host::GetStaticVarPtr(variableName_.c_str());
}

int Source::GetLevel() const {
  return levelVariable_ ? host::GetLogLevelFromVar(levelVariable_) : host::GetLogLevel(variableName_.c_str());
}

void Entry::Copy(const Entry& other) {
  source = UpToNul(other.source);
  timestamp = UpToNul(other.timestamp);
  level = other.level;
  file = UpToNul(other.file);
  line = other.line;
  message = UpToNul(other.message);
  threadState = other.threadState;
  threadName = UpToNul(other.threadName);
}

Logger::Logger(const Source& source, int level, const char* file, int line) {
  if (g_inited.load(std::memory_order_acquire)) threadState_ = host::GetThreadState();
  entry_.source = source.Name();
  entry_.timestamp = host::GetTimestampString();
  entry_.level = level;
  entry_.file = file ? file : "";
  entry_.line = line;
  entry_.threadState = threadState_ ? threadState_->load() : source.Flags();
  entry_.threadName = host::GetCurrentThreadId();
}

Logger::~Logger() {
  try {
    entry_.message = stream_.str();
    DispatchEntry(entry_);
  } catch (...) {
    // A sink that throws loses its entry; the statement's caller goes on.
  }
  if (threadState_) threadState_->store(entry_.threadState);
}

Logger& Logger::operator<<(const char* text) {
  stream_ << (text ? text : "(null)");
  return *this;
}

Logger& Logger::operator<<(const std::string& text) {
  stream_ << text;
  return *this;
}

Logger& Logger::operator<<(int32_t value) {
  stream_ << value;
  return *this;
}

Logger& Logger::operator<<(uint32_t value) {
  stream_ << value;
  return *this;
}

void Startup() { g_inited.store(true, std::memory_order_release); }

void Shutdown() {
  if (!g_inited.exchange(false)) return;
  MutexLock guard(Guard());
  if (!g_registry) return;
  {
    MutexLock held(g_registry->mutex);
    for (Sink* sink : g_registry->sinks) sink->OnDetach();
    g_registry->sinks.clear();
  }
  delete g_registry;
  g_registry = nullptr;
}

void RegisterSink(Sink* sink) {
  if (!sink) return;
  MutexLock guard(Guard());
  Registry& registry = TheRegistry();
  sink->OnAttach();
  MutexLock held(registry.mutex);
  if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) == registry.sinks.end()) {
    registry.sinks.push_back(sink);
  }
}

void UnregisterSink(Sink* sink) {
  MutexLock guard(Guard());
  Registry& registry = TheRegistry();
  MutexLock held(registry.mutex);
  auto found = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
  if (found == registry.sinks.end()) return;
  sink->OnDetach();
  *found = registry.sinks.back();
  registry.sinks.pop_back();
}

void DispatchEntry(const Entry& entry) {
  MutexLock guard(Guard());
  Registry& registry = TheRegistry();
  MutexLock held(registry.mutex);
  for (Sink* sink : registry.sinks) sink->Write(entry);
}

}  // namespace vant::log
