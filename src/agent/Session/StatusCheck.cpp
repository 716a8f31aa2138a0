// The status check: one status request at a time, the agent's start when it
// does not answer, and the waits between them.
//
// Invariant: the error code is 803 from the start of a check until it
// succeeds (then 0); a start that cannot be made leaves 2111 (nothing to
// start) or 2115 (the start failed or was refused).
#include "Agent/StatusCheck.h"

#include "Session/AgentLocation.h"
#include "Session/PortOwner.h"
#include "Session/StatusAnswer.h"
#include "Transport/TrafficLog.h"

#include "Tarnwick/Log.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Time.h"
#include "Tarnwick/URL.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace Agent {
namespace {

using Tarnwick::Lock::ScopedMutex;

// A line in the agent client's log.
TARNWICK_PRINTF(1, 2) void LogLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::Log::VPrintf(Transport::detail::kLogClass, Transport::detail::kLogName, format, arguments);
  va_end(arguments);
}

// One status request.
class HttpCallback : public Tarnwick::URL::DownloadCallback {
 public:
  // The header names the calling process, not the agent.
  explicit HttpCallback(uint32_t timeoutMs) : timeoutMs_(timeoutMs) {
    headers_["PID"] = std::to_string(Tarnwick::Process::GetCurrentProcessID()).c_str();
  }

  void GetHTTPStatusCode(int32_t code) override { httpStatus = code; }
  uint32_t GetTimeout() override { return timeoutMs_; }
  const Tarnwick::URL::HeaderMap* GetCustomHeaders() override { return &headers_; }
  bool ShouldBlock() override { return true; }
  void WaitForever() override { Tarnwick::Lock::EventWaitForever(completion_.event); }
  const char* GetVerb() override { return "GET"; }
  bool BypassProxy() override { return true; }
  // The body may come in several pieces, which are joined in order; empty ones are ignored without
  // ending the download.
  bool ReceivedData(const void* data, int64_t size) override {
    if (data && size > 0) received.append(static_cast<const char*>(data), static_cast<size_t>(size));
    return true;
  }
  void Completed(Status status) override {
    // Stored before the event is set, so whoever wakes from WaitForever finds it in place.
    completed = status;
    Tarnwick::Lock::EventSet(completion_.event);
  }

  std::string received;
  // Stays 0 until a status code arrives, so a request that never got one fails the comparison with
  // 200.
  int32_t httpStatus = 0;
  Status completed = Failed;

 private:
  Tarnwick::Lock::REvent completion_;
  uint32_t timeoutMs_;
  Tarnwick::URL::HeaderMap headers_;
};

// Copies the text into a fixed field when it fits with its terminator.
template <size_t N>
bool Store(char (&field)[N], const std::string& text) {
  // A text of exactly N characters is refused, as the terminator needs the last place. The field
  // then keeps its former value.
  if (text.size() >= N) return false;
  Tarnwick::String::Copy(field, text.c_str(), N);
  return true;
}

}  // namespace

// Compared without regard to case. An unknown or empty name gives the switcher retail type, not
// AgentTypeDefault; that one needs the name "default" or the constructor without a type.
AgentType AgentTypeFromName(const std::string& name) {
  if (Tarnwick::String::EqualI(name.c_str(), "beta")) return AgentTypeBeta;
  if (Tarnwick::String::EqualI(name.c_str(), "ptr")) return AgentTypePublicTest;
  if (Tarnwick::String::EqualI(name.c_str(), "default")) return AgentTypeDefault;
  return AgentTypeSwitcherRetail;
}

class AsyncStatusCheck::Impl {
 public:
  // Two locks divide the work: checkLock_ is held for a whole check, detailsLock_ just while the
  // record is read or written, so GetDetails need not wait for a slow check. Where both are
  // needed, checkLock_ is taken first.
  Impl(const std::string& basePath, const std::string& locale, const std::string& session, AgentType type)
      : basePath_(basePath), locale_(locale), type_(type) {
    Tarnwick::Lock::MutexCreate(checkLock_);
    Tarnwick::Lock::MutexCreate(detailsLock_);
    ScopedMutex guard(detailsLock_);
    // Cut to size beforehand, because Store would refuse a longer session altogether.
    Store(details_.session, session.substr(0, sizeof details_.session - 1));
  }
  ~Impl() {
    // The background thread uses both locks, so it has to end before they are destroyed.
    StopConnecting();
    Tarnwick::Lock::MutexDestroy(detailsLock_);
    Tarnwick::Lock::MutexDestroy(checkLock_);
  }

  bool PerformBlocking(bool waitFirst) {
    ScopedMutex guard(checkLock_);
    return PerformCheck(waitFirst);
  }

  // Asks a running agent without ever starting one. It waits for a check in progress, and may send
  // two requests of 100 ms each when the remembered port no longer answers.
  bool RefreshPort() {
    ScopedMutex guard(checkLock_);
    return SingleCheck(100);
  }

  Details GetDetails() const {
    ScopedMutex guard(detailsLock_);
    return details_;
  }

  // Looked up on disk at every call, so an agent installed since the last check is found.
  std::string AgentPath() const { return detail::LocateAgent(basePath_); }

  void StopConnecting() {
    // Never cleared again: a later check still asks a running agent but does not start one.
    // checkLock_ is not taken here, since the check to be stopped holds it.
    stop_ = true;
    // The exchange hands the thread to one caller, so it is waited for and closed once even when
    // two threads stop at the same time.
    Tarnwick::Thread::ThreadRecord* thread = checkThread_.exchange(nullptr);
    if (!thread) return;
    Tarnwick::Thread::WaitForever(thread);
    Tarnwick::Thread::Close(thread);
  }

  bool Start() {
    ScopedMutex guard(checkLock_);
    // A finished thread still counts until StopConnecting takes it, so a second Start without that
    // returns false. The lock also keeps the new thread from beginning its check before
    // checkThread_ is set.
    if (checkThread_.load()) return false;
    Tarnwick::Thread::ThreadRecord* thread = nullptr;
    if (!Tarnwick::Thread::Create(&BackgroundCheck, this, thread, "Agent Init", 0, 0)) return false;
    checkThread_ = thread;
    return true;
  }

  bool IsChecking() const { return Tarnwick::Thread::Exists(checkThread_.load()); }
  void WaitForever() { Tarnwick::Thread::WaitForever(checkThread_.load()); }
  int32_t ErrorCode() const { return errorCode_.load(); }

  // Waits for a running check, so the timings do not change halfway through one.
  void SetTimings(const StatusCheckTimings& timings) {
    ScopedMutex guard(checkLock_);
    timings_ = timings;
  }

 private:
  static uint32_t BackgroundCheck(void* self) {
    return static_cast<Impl*>(self)->PerformBlocking(false) ? 1 : 0;
  }

  // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to 10
  // gives 16.
  uint32_t Elapsed(uint32_t start) const { return Tarnwick::Time::Milliseconds() - start; }

  // The sequence is: on request, a window of retries for an agent that may be coming up by itself;
  // one check; the start; a second window of retries; and a last check. The first success ends it.
  bool PerformCheck(bool waitFirst) TW_REQUIRES(checkLock_) {
    if (waitFirst) {
      const uint32_t start = Tarnwick::Time::Milliseconds();
      uint32_t timeout = timings_.firstRetryMs;
      do {
        if (SingleCheck(timeout)) return true;
        Tarnwick::Process::Sleep(timings_.pauseMs);
        timeout = NextTimeout(timeout);
      } while (!stop_ && Elapsed(start) < timings_.retryWindowMs);
    }
    if (SingleCheck(timings_.firstCheckMs)) return true;
    // The stop flag is looked at before the start, so a check being stopped does not launch an
    // agent on its way out.
    if (stop_ || !AgentRestart(timings_.pauseMs)) return false;
    const uint32_t start = Tarnwick::Time::Milliseconds();
    uint32_t timeout = timings_.firstRetryMs;
    do {
      if (SingleCheck(timeout)) return true;
      Tarnwick::Process::Sleep(timings_.pauseMs);
      // Checked after the pause, so a stop that came during the request or the sleep ends the
      // check without another request.
      if (stop_) return false;
      timeout = NextTimeout(timeout);
    } while (Elapsed(start) < timings_.retryWindowMs);
    return SingleCheck(timings_.firstCheckMs);
  }

  // The next retry's time-out: doubled, but never beyond the longest (and
  // never 0, which would mean the download's default).
  uint32_t NextTimeout(uint32_t timeout) const TW_REQUIRES(checkLock_) {
    // Doubled in 64 bits, because 3000000000 would wrap to 1705032704 in 32 and slip under the
    // limit. With a limit of 0 the result is 1.
    return std::max<uint32_t>(1, std::min<uint64_t>(uint64_t{timeout} * 2, timings_.longestRetryMs));
  }

  bool Request(const std::string& url, HttpCallback& callback) {
    return Tarnwick::URL::DownloadURL(url.c_str(), &callback);
  }

  bool SingleCheck(uint32_t timeoutMs) TW_REQUIRES(checkLock_) {
    errorCode_ = kStatusCheckRunning;
    // Each request has its own callback, so part of a body from a failed first try cannot mix with
    // the second answer.
    HttpCallback remembered(timeoutMs);
    HttpCallback fresh(timeoutMs);
    HttpCallback* answer = &remembered;
    // Taken out and set to 0 at once, so a failure at any later step makes the next check read the
    // port file again. It is put back at the end, after the answer has been accepted.
    int port = std::exchange(rememberedPort_, 0);
    if (port == 0 || !Request(statusUrl_, remembered)) {
      port = detail::ReadAgentPort(AgentPath());
      statusUrl_ = "http://127.0.0.1:" + std::to_string(port) + "/agent";
      if (!Request(statusUrl_, fresh)) return false;
      answer = &fresh;
    }
    // An error status on the remembered port fails this check without trying the port file; the
    // next check does that.
    if (answer->httpStatus != 200) return false;
    const std::string& text = answer->received;
    std::string version;
    int32_t pid = 0;
    // Version and pid are required. The length limit leaves room for the terminator, so the Store
    // below cannot refuse the version.
    if (!detail::ScanStatusText(text, "version", sizeof details_.version - 1, version) ||
        !detail::ScanStatusPid(text, pid)) {
      return false;
    }
    // An answer counts only from the agent itself: a process of this user
    // that listens on the port it was asked on.
    if (!detail::ProcessOwnsListeningPort(pid, port)) {
      LogLine("Status answer from a process that is not the agent (%s), pid %d\n", statusUrl_.c_str(), pid);
      return false;
    }
    {
      ScopedMutex guard(detailsLock_);
      Store(details_.version, version);
      details_.pid = pid;
      std::string value;
      // The remaining members are optional: one that is missing or too long leaves the value from
      // an earlier answer in place.
      if (detail::ScanStatusText(text, "user_id", 0, value)) details_.userId = value;
      if (detail::ScanStatusText(text, "authorization", sizeof details_.authorization - 1, value)) {
        Store(details_.authorization, value);
      }
      if (detail::ScanStatusText(text, "session", sizeof details_.session - 1, value)) Store(details_.session, value);
      details_.found = true;
      details_.port = port;
    }
    // From here statusUrl_ and the remembered port belong together, which lets the next check skip
    // the port file.
    rememberedPort_ = port;
    errorCode_ = 0;
    return true;
  }

  // Success means that the launch was accepted and the pause is over, not that the agent answers;
  // PerformCheck finds that out with its retries.
  bool AgentRestart(uint32_t sleepMs) {
    const std::string agent = AgentPath();
    if (agent.empty()) {
      errorCode_ = kStatusCheckNotFound;
      return false;
    }
    // A program that someone else could have put there is never started.
    if (!detail::IsTrustedFolder(agent)) {
      LogLine("Agent (%s) not started: others may write its folder.\n", agent.c_str());
      errorCode_ = kStatusCheckStartFailed;
      return false;
    }
    std::string argument = "--locale=" + locale_;
    std::string session;
    {
      // Copied under the lock, which is released before the launch and the sleep so that
      // GetDetails is not held up.
      ScopedMutex guard(detailsLock_);
      session = details_.session;
    }
    // All options travel in a single argument, one to a line, for example "--locale=enUS",
    // "--session=abc" and "--switcherbeta". An empty session adds no line.
    if (!session.empty()) argument += "\n--session=" + session;
    switch (type_) {
      case AgentTypeRetail:
      case AgentTypeSwitcherRetail: argument += "\n--switcherretail"; break;
      case AgentTypeBeta: argument += "\n--switcherbeta"; break;
      case AgentTypePublicTest: argument += "\n--switcherptr"; break;
      case AgentTypeDefault: break;
    }
    Tarnwick::Process::LaunchParms parms;
    parms.args.emplace_back(argument.c_str());
    // The installer may run elevated; the agent never does.
    parms.privileges = Tarnwick::Process::kPrivilegesNever;
    if (!Tarnwick::Process::LaunchChildProcess(agent.c_str(), &parms, nullptr)) {
      LogLine("Agent (%s) could not be started.\n", agent.c_str());
      errorCode_ = kStatusCheckStartFailed;
      return false;
    }
    // Gives the new process time to come up before the first retry.
    Tarnwick::Process::Sleep(sleepMs);
    return true;
  }

  // These three are fixed at construction and so are read without a lock.
  const std::string basePath_;
  const std::string locale_;
  const AgentType type_;
  // Atomic because they are read or set without checkLock_, which a running check may hold for
  // long.
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> errorCode_{0};
  std::atomic<Tarnwick::Thread::ThreadRecord*> checkThread_{nullptr};

  Tarnwick::Lock::Mutex checkLock_;
  // 0 means that no port is remembered.
  int rememberedPort_ TW_GUARDED_BY(checkLock_) = 0;
  std::string statusUrl_ TW_GUARDED_BY(checkLock_);
  StatusCheckTimings timings_ TW_GUARDED_BY(checkLock_);

  mutable Tarnwick::Lock::Mutex detailsLock_;
  Details details_ TW_GUARDED_BY(detailsLock_);
};

// The first parameter is unnamed and has no effect in any of the three constructors.
AsyncStatusCheck::AsyncStatusCheck(const std::string&, const std::string& basePath, const std::string& locale,
                                   const std::string& session, const std::string& agentTypeName)
    : impl_(std::make_unique<Impl>(basePath, locale, session, AgentTypeFromName(agentTypeName))) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string&, const std::string& basePath, const std::string& locale,
                                   const std::string& session)
    : impl_(std::make_unique<Impl>(basePath, locale, session, AgentTypeDefault)) {}

AsyncStatusCheck::AsyncStatusCheck(const std::string&, const std::string& basePath, const std::string& locale,
                                   const std::string& session, AgentType type)
    : impl_(std::make_unique<Impl>(basePath, locale, session, type)) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
AsyncStatusCheck::~AsyncStatusCheck() = default;

bool AsyncStatusCheck::PerformBlocking(bool waitFirst) { return impl_->PerformBlocking(waitFirst); }
Details AsyncStatusCheck::GetDetails() const { return impl_->GetDetails(); }
void AsyncStatusCheck::StopConnecting() { impl_->StopConnecting(); }
bool AsyncStatusCheck::Start() { return impl_->Start(); }
bool AsyncStatusCheck::IsChecking() const { return impl_->IsChecking(); }
void AsyncStatusCheck::WaitForever() { impl_->WaitForever(); }
bool AsyncStatusCheck::RefreshPort() { return impl_->RefreshPort(); }
int32_t AsyncStatusCheck::GetErrorCode() const { return impl_->ErrorCode(); }
void AsyncStatusCheck::SetTimings(const StatusCheckTimings& timings) { impl_->SetTimings(timings); }

bool AsyncStatusCheck::GetAgentPath(char* out, unsigned long size) {
  if (!out || size == 0) return false;
  const std::string agent = impl_->AgentPath();
  // Emptied before the length test, so a missing or too long path leaves an empty string rather
  // than old text.
  out[0] = '\0';
  if (agent.empty() || agent.size() >= size) return false;
  Tarnwick::String::Copy(out, agent.c_str(), size);
  return true;
}

}  // namespace Agent
