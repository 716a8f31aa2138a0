// The Versioner: its product tables, the patch-service query with its
// retries, and the searches over its blueprints.
#include "Version/Versioner.h"

#include "Version/ProductBlueprints.h"

#include "Tarnwick/Process.h"
#include "Tarnwick/Time.h"

#include <algorithm>

namespace Version {

namespace {

using Tarnwick::String::QuickFormat;
using Status = Tarnwick::URL::DownloadCallback::Status;

// The program text that heads every request, by product row.
const char* const s_product[Versioner::kProductCount] = {"None", "RoI", "J2", "J2", "G3", "CLNT", "EF"};

using BlueprintFunction = void (*)(int32_t row, ComponentBlueprints& out);
// The blueprint function of each row; the last row has none.
const BlueprintFunction s_getBlueprints[Versioner::kProductCount] = {
    GetEmptyBlueprints, GetRoIBlueprints, GetVR2Blueprints, GetVR2Blueprints, GetG3Blueprints, GetMeridianBlueprints,
    nullptr};

// Room reserved for the reply of a query.
constexpr size_t kReplyCapacity = 4096;

class MonotonicClock final : public RetryClock {
 public:
  uint64_t NowMs() override { return Tarnwick::Time::Microseconds() / 1000; }
  void Sleep(uint32_t milliseconds) override { Tarnwick::Process::Sleep(milliseconds); }
};

// Guards making and destroying the instance; the object's own `m_lock` cannot, since it lives
// inside that object.
Tarnwick::Lock::ConstructOnce<Tarnwick::Lock::RMutex> s_singletonLock;

void Log(const LogHook& log, const char* text) {
  if (log) log(text);
}

}  // namespace

std::atomic<Versioner*> Versioner::s_singleton{nullptr};

Versioner* Versioner::Get(Product product) {
  // The usual path takes no lock. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished object.
  if (Versioner* existing = s_singleton.load(std::memory_order_acquire)) return existing;
  Tarnwick::Lock::ScopedMutex hold(s_singletonLock.Get()->mutex);
  // Checked again under the lock, because another thread may have made the instance between the
  // first load and this point. Relaxed order is enough while the mutex is held.
  if (!s_singleton.load(std::memory_order_relaxed))
    s_singleton.store(new Versioner(product), std::memory_order_release);
  return s_singleton.load(std::memory_order_relaxed);
}

// Pointers handed out by `Get` end here, so their users must be done before this call. A later
// `Get` makes a new instance, with the product passed then.
void Versioner::Close() {
  Tarnwick::Lock::ScopedMutex hold(s_singletonLock.Get()->mutex);
  delete s_singleton.exchange(nullptr, std::memory_order_acq_rel);
}

// A number outside the table becomes `kProductNone`, so `m_product` can index both product tables
// without further checks.
Versioner::Versioner(Product product)
    : m_product(product >= 0 && product < kProductCount ? product : kProductNone) {
  ResetBlueprints();
}

Tarnwick::string Versioner::GetProductString() const { return s_product[m_product]; }

void Versioner::SetRetryPolicy(const RetryPolicy& policy) {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  m_policy = policy;
}

RetryPolicy Versioner::GetRetryPolicy() const {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  return m_policy;
}

// ---- The query ----------------------------------------------------------------------

bool Versioner::Report(const Tarnwick::string& url, const std::vector<Component>& components, Reply& reply,
                       const LogHook& log) const {
  // Working on a copy keeps the lock free during the query, and a policy set meanwhile applies
  // from the next one. A clock given in the policy is still the caller's and must outlive the
  // query.
  const RetryPolicy policy = GetRetryPolicy();
  MonotonicClock monotonic;
  RetryClock& clock = policy.clock ? *policy.clock : monotonic;
  const Tarnwick::string request = FormRequestXml(s_product[m_product], components);
  HttpPostCallback callback(request, kReplyCapacity);

  const uint64_t start = clock.NowMs();
  uint64_t pause = policy.firstPauseMs;
  int32_t attempts = 0;
  int32_t lastStatus = Status::Failed;
  bool succeeded = false;
  // A limit of zero or less still gives one attempt.
  while (attempts < std::max(policy.maxAttempts, 1)) {
    if (attempts > 0) {
      // No pause that leaves no time for the attempt after it.
      if (clock.NowMs() - start + pause >= policy.budgetMs) break;
      clock.Sleep(static_cast<uint32_t>(pause));
      pause = std::min<uint64_t>(policy.maxPauseMs, static_cast<uint64_t>(static_cast<double>(pause) * policy.growth));
    }
    const uint64_t elapsed = clock.NowMs() - start;
    // The comparison keeps the unsigned subtraction from wrapping once the budget is spent; 1 ms
    // is then left rather than 0.
    const uint64_t left = elapsed < policy.budgetMs ? policy.budgetMs - elapsed : 1;
    callback.SetTimeOutValue(static_cast<uint32_t>(std::min<uint64_t>(policy.attemptTimeoutMs, left)));
    callback.BeginAttempt();
    // The status belongs to the whole object, so with several queries running at once
    // `GetLastDownloadError` shows whichever wrote last.
    m_lastDownloadStatus.store(Status::Failed, std::memory_order_release);
    ++attempts;

    const bool downloaded = Tarnwick::URL::DownloadURL(url.c_str(), &callback);
    int32_t status = callback.CompletionStatus();
    if (downloaded && status == Status::Success) {
      // A new report for each attempt, so answers from a reply that was rejected cannot mix with a
      // later one.
      VersionHttpReport report(components);
      if (!callback.ReplyText().empty() && report.ParseHttpPostResponse(callback.ReplyText()) &&
          report.AnsweredCount() > 0) {
        // The one place where the caller's `reply` is written, reached only once the attempt has
        // passed every test.
        report.GetReply(reply);
        succeeded = true;
      } else {
        status = k_statusBadReply;
      }
    }
    lastStatus = status;
    m_lastDownloadStatus.store(status, std::memory_order_release);
    // Leaves before the reset below, which keeps the reply text for the log lines after the loop.
    if (succeeded) break;
    callback.ResetHTTPData();
    // Set after the reset so that the reset cannot undo it; -1 marks a time-out, where there is no
    // server status to give.
    if (status == Status::TimedOut) callback.SetHTTPStatus(-1);
    // A text from which no request can be made stays one on every attempt.
    if (!callback.WasCompleted()) break;
  }

  const char* outcome = succeeded ? "succeeded" : "failed";
  if (attempts >= 2) {
    Log(log, QuickFormat<1024>("--http_patch_%s_%d\n%s\n%d", succeeded ? "success_after_failure" : "error",
                               callback.HTTPStatus(), url.c_str(), attempts));
  }
  Log(log, QuickFormat<1024>("Post to Patch Service %s (%d attempts).", outcome, attempts));
  Log(log, QuickFormat<1024>("URL: %s -- Status: %d", url.c_str(), lastStatus));
  Log(log, QuickFormat<1024>("Post Data: %s", request.c_str()));
  if (!callback.ReplyText().empty()) Log(log, QuickFormat<1024>("Response: %s", callback.ReplyText().c_str()));
  return succeeded;
}

// ---- Blueprints -----------------------------------------------------------------------

void Versioner::ResetBlueprints() {
  // Built before the lock is taken, since some rows read the disk while building and other threads
  // should not wait for that. A row without a function ends up with an empty list.
  ComponentBlueprints built;
  if (const BlueprintFunction function = s_getBlueprints[m_product]) function(m_product, built);
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  m_blueprints.clear();
  for (const auto& blueprint : built) m_blueprints.push_back(*blueprint);
}

std::vector<ComponentBlueprint> Versioner::Blueprints() const {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  return m_blueprints;
}

// Duplicates are not looked for; `QueryComponent` tries blueprints with the same codes in the
// order they were added.
bool Versioner::Add(const ComponentBlueprint& blueprint) {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  m_blueprints.push_back(blueprint);
  return true;
}

// The lock is held for the whole search, even for a blueprint that belongs to the caller, so
// searches through one Versioner run one after another.
bool Versioner::Find(const ComponentBlueprint& blueprint, std::unique_ptr<Component>& found) const {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  return blueprint.Find(found);
}

// The lock is taken anew for each blueprint, so other threads can get in between two searches.
// Results keep the order of the blueprints, and those that find nothing leave no gap.
bool Versioner::Find(const std::vector<ComponentBlueprint>& blueprints, std::vector<Component>& found) const {
  found.clear();
  for (const ComponentBlueprint& blueprint : blueprints) {
    std::unique_ptr<Component> component;
    if (Find(blueprint, component)) found.push_back(*component);
  }
  return !found.empty();
}

// Searches a copy of the list, so an `Add` or `ResetBlueprints` during the search does not disturb
// the loop.
bool Versioner::FindInstalledComponents(std::vector<Component>& found) const { return Find(Blueprints(), found); }

bool Versioner::QueryComponent(const FourCC& product, const FourCC& name, std::unique_ptr<Component>& found) const {
  Tarnwick::Lock::ScopedMutex hold(m_lock.mutex);
  for (const ComponentBlueprint& blueprint : m_blueprints) {
    if (blueprint.GetProduct() != product || blueprint.GetName() != name) continue;
    // What was found must carry the wanted codes itself, not merely come from a blueprint that
    // does. Otherwise it is dropped and the next matching blueprint is tried.
    if (blueprint.Find(found) && found->product == product && found->name == name) return true;
    found.reset();
  }
  return false;
}

bool Versioner::IsPresent(const FourCC& product, const FourCC& name) const {
  std::unique_ptr<Component> found;
  return QueryComponent(product, name, found);
}

}  // namespace Version
