// One request through the agent: the scripted faults first, then the
// interface's restriction, the token, and the agent's own answer; every
// request ends as one journal line.
#include "Service.h"

#include "Engine.h"

#include <chrono>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace Standin::Agent {
namespace {

// Milliseconds of the monotonic clock since the first call.
Millis Now() {
  // The first call fixes the zero point. The monotonic clock is not moved by changes to the system
  // time, so operations keep their pace.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<Millis>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The status request: a GET of "/agent" that carries no token.
bool IsStatusRequest(const Request& request) {
  // The same GET with an Authorization header is not a status request: a wrong token there gets
  // 401 instead of the open answer.
  return request.verb == "GET" && request.path == "/agent" && !request.HasHeader("Authorization");
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

Service::Service(const Scenario& scenario, const Places& places, Journal::Writer& journal, const std::string& session)
    : scenario_(scenario), journal_(journal) {
  // Starts the clock at 0 before the engine exists.
  Now();
  {
    Tarnwick::Lock::ScopedMutex hold(lock_.mutex);
    engine_ = std::make_unique<Engine>(scenario_, places, journal, session);
    faultSeen_.assign(scenario_.faults.size(), 0);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since `RunClock` uses the engine and `wake_` at once.
  clock_ = std::thread([this] { RunClock(); });
}

Service::~Service() {
  // The thread must be joined before `wake_` is closed, as it polls that descriptor.
  Stop();
  if (wake_ >= 0) close(wake_);
}

void Service::Stop() {
  // The flag is set before the wake-up, so the woken thread sees it. A second call, such as the
  // destructor's after an explicit `Stop`, finds nothing to join.
  stopping_.store(true);
  WakeClock();
  if (clock_.joinable()) clock_.join();
}

void Service::WakeClock() {
  const uint64_t one = 1;
  // The eventfd keeps its count until it is read, so a wake-up sent while the clock thread is not
  // yet in `poll` is not lost.
  [[maybe_unused]] const ssize_t wrote = write(wake_, &one, sizeof one);
}

void Service::RunClock() {
  while (!stopping_.load()) {
    std::optional<Millis> next;
    std::vector<pollfd> waits{{wake_, POLLIN, 0}};
    {
      Tarnwick::Lock::ScopedMutex hold(lock_.mutex);
      const Millis now = Now();
      engine_->Advance(now);
      // Used as a delay from now: 250 makes `poll` wait 251 ms. The cap of 1 << 30 keeps the value
      // within int, and with nothing due the wait has no time limit.
      next = engine_->NextChange(now);
      for (int descriptor : engine_->SessionDescriptors()) waits.push_back({descriptor, POLLIN, 0});
    }
    // A moment late rather than early, so the change has come when it wakes.
    const int timeout = next ? static_cast<int>(std::min<Millis>(*next + 1, 1 << 30)) : -1;
    if (poll(waits.data(), waits.size(), timeout) > 0 && waits[0].revents) {
      uint64_t count;
      // Reading sets the count back to 0; otherwise every later `poll` would return at once and
      // the loop would spin.
      [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
    }
  }
}

int Service::MatchFault(const Request& request) {
  for (size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault& fault = scenario_.faults[i];
    if (!fault.verb.empty() && fault.verb != request.verb) continue;
    if (!fault.transport.empty() && fault.transport != request.transport) continue;
    if (fault.prefix ? request.path.compare(0, fault.path.size(), fault.path) != 0
                     : !fault.path.empty() && fault.path != request.path) {
      continue;
    }
    // Counts each matching request, also those let through. With `after` 2 and `times` 1, the
    // counts 0 and 1 pass, 2 is answered, and from 3 on the search moves to later faults. Faults
    // behind the one returned do not count the request.
    const int seen = faultSeen_[i]++;
    if (seen < fault.after) continue;
    if (fault.times >= 0 && seen >= fault.after + fault.times) continue;
    return static_cast<int>(i);
  }
  return -1;
}

Answer Service::FaultAnswer(const Fault& fault) const {
  Answer answer;
  answer.status = fault.status.value_or(200);
  // Tests presence, not content, so a scripted "" sends an empty body, and a body wins over an
  // error code.
  if (fault.body) {
    answer.body = *fault.body;
  } else if (fault.error) {
    answer.body = ErrorAnswer(*fault.error, fault.details, fault.message).body;
  }
  answer.drop = fault.drop;
  answer.shortReply = fault.shortReply;
  return answer;
}

Answer Service::Handle(const Request& request) {
  int fault = -1;
  {
    Tarnwick::Lock::ScopedMutex hold(lock_.mutex);
    // Matched before the delay and under a lock of its own, so faults count requests as they
    // arrive, while the journal follows the order after the delay.
    fault = MatchFault(request);
  }
  if (fault >= 0 && scenario_.faults[fault].delayMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario_.faults[fault].delayMs));
  }

  Answer answer;
  bool goodbye = false;
  {
    Tarnwick::Lock::ScopedMutex hold(lock_.mutex);
    const Millis now = Now();
    // Brings operations up to the present first, so the answer does not depend on when the clock
    // thread last ran.
    engine_->Advance(now);
    const char* auth = engine_->Authorize(request);
    const bool authorized = std::string(auth) == "valid";
    // A fault that merely delays falls through to the usual checks. One that answers does so
    // whatever the token, and the engine does not serve the request.
    if (fault >= 0 && scenario_.faults[fault].Answers()) {
      answer = FaultAnswer(scenario_.faults[fault]);
    } else if (request.transport == "http" && !scenario_.http && !IsStatusRequest(request)) {
      // Socket only: over HTTP nothing but the status request gets through.
      answer.drop = true;
    } else if (!authorized && !IsStatusRequest(request)) {
      answer = Empty(401);
    } else {
      answer = engine_->Serve(request, authorized, now);
      // Reached just by requests with a valid token that the engine served; faulted, cut and 401
      // requests do not count as admitted.
      if (authorized) engine_->Admitted();
      // `shutdown_` makes this true for one request at most, so the handler runs once even if
      // shutdown is asked for again.
      goodbye = engine_->ShutdownAsked() && !shutdown_;
      shutdown_ = shutdown_ || goodbye;
    }

    // A copy, so masking does not touch the request itself.
    Journal::HeaderList headers = request.headers;
    for (auto& [name, value] : headers) {
      if (strcasecmp(name.c_str(), "Authorization") == 0) value = Journal::kMasked;
    }
    Journal::Line line("request");
    // Status 0 in the journal stands for a cut or short reply, where no full status reached the
    // caller.
    line.Add("transport", request.transport)
        .Add("verb", request.verb)
        .Add("path", request.path)
        .Add("headers", headers)
        .Add("auth", auth)
        .Add("body", Journal::MaskMember(request.body, "authentication_key"))
        .Add("status", answer.drop || answer.shortReply ? 0 : answer.status);
    if (fault >= 0) line.Add("fault", fault);
    journal_.Write(line);
  }
  // The request may have changed what is due, so the clock thread has to work out its wait again.
  WakeClock();
  // Called without the lock: a handler that calls `Stop` waits for the clock thread, which needs
  // that lock to finish its round. It runs before the answer is returned to the interface.
  if (goodbye && shutdownHandler_) shutdownHandler_();
  return answer;
}

}  // namespace Standin::Agent
