// Version::Versioner — the version library's process-wide object: the
// product the process speaks for, that product's component blueprints, and
// the client of the patch service.
//
// The query. `Report` posts the components the caller asks about to the
// patch service (Version/PatchQuery.h) and reads the reply into a map from
// component to text. An attempt succeeds when the download succeeds and the
// reply is a well-formed document that answers at least one requested
// component; a reply that is empty, not XML or answers nothing is a failed
// attempt whose status is `k_statusBadReply`, which callers count with the
// server's errors. Failed attempts are retried after pauses that grow from
// `RetryPolicy::firstPauseMs` by `growth` up to `maxPauseMs`, for at most
// `maxAttempts` attempts and `budgetMs` in all (each attempt's time-out is
// cut to what is left of the budget); an attempt for which no request can be
// made at all (a text that is no URL) ends the query at once. The log hook
// then receives, each as one text:
//   "--http_patch_<success_after_failure|error>_<HTTP status>\n<URL>\n<attempts>"
//       (only after two or more attempts; an analytics event for its owner)
//   "Post to Patch Service <succeeded|failed> (<attempts> attempts)."
//   "URL: <URL> -- Status: <status of the last attempt>"
//   "Post Data: <request document>"
//   "Response: <reply>"   (only when there is one: never after a failure)
// The status of each attempt is reset to failure before it starts, so a
// query that fails is never recorded as a success.
//
// Lifetime and threads. `Get` makes the one instance on its first call and
// returns it from then on; `Close` destroys it. Tests may also make their own
// instances. `Report` blocks the calling thread for the whole query and takes
// no lock beyond copying the retry policy; the blueprints and the policy are
// guarded by the object's mutex, so every operation may be called from any
// thread. Nothing here throws or touches the error stack.
#pragma once

#include "Version/Blueprints.h"
#include "Version/Component.h"
#include "Version/PatchQuery.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Version {

// Where the query's pauses are measured and slept; the default is the
// machine's monotonic clock. Tests give their own.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual uint64_t NowMs() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

struct RetryPolicy {
  int32_t maxAttempts = 10;
  uint32_t attemptTimeoutMs = 60000;
  uint32_t firstPauseMs = 500;
  double growth = 2.0;
  uint32_t maxPauseMs = 30000;
  uint32_t budgetMs = 180000;
  RetryClock* clock = nullptr;  // null: the machine's clock; not owned
};

// The line-by-line log of a query.
using LogHook = std::function<void(const char* text)>;

class Versioner {
 public:
  // A row of the product tables: the program text of the requests and the
  // function that builds the blueprints.
  enum Product : int32_t {
    kProductNone = 0,
    kProductRoI = 1,
    kProductVR2 = 2,
    kProductVR2Test = 3,
    kProductG3 = 4,
    kProductMeridian = 5,
    kProductEF = 6,
  };
  static constexpr int32_t kProductCount = 7;

  // The status of an attempt whose reply was empty, not XML or answered no
  // requested component; above every download status.
  static constexpr int32_t k_statusBadReply = 11;

  // The instance, made on the first call with that product; later calls
  // return it whatever they pass.
  static Versioner* Get(Product product);
  // Destroys the instance; nothing when there is none.
  static void Close();

  Versioner() : Versioner(kProductNone) {}
  explicit Versioner(Product product);
  Versioner(const Versioner&) = delete;
  Versioner& operator=(const Versioner&) = delete;

  // The query (see the top of this file). On success `reply` holds the
  // answers; after a failure it is as it was. A null hook logs nothing.
  bool Report(const Tarnwick::string& url, const std::vector<Component>& components, Reply& reply,
              const LogHook& log) const;
  // The status of the last attempt: a download status, or
  // `k_statusBadReply`; 0 before any query.
  int32_t GetLastDownloadError() const { return m_lastDownloadStatus.load(std::memory_order_acquire); }
  // The product's program text ("RoI" for row 1).
  Tarnwick::string GetProductString() const;

  void SetRetryPolicy(const RetryPolicy& policy);
  RetryPolicy GetRetryPolicy() const;

  // ---- Blueprints ----
  // Appends a copy; true.
  bool Add(const ComponentBlueprint& blueprint);
  // Searches one blueprint; `found` is the caller's.
  bool Find(const ComponentBlueprint& blueprint, std::unique_ptr<Component>& found) const;
  // Empties `found`, then appends what each blueprint finds; true when any
  // was found.
  bool Find(const std::vector<ComponentBlueprint>& blueprints, std::vector<Component>& found) const;
  // `Find` over the Versioner's own blueprints.
  bool FindInstalledComponents(std::vector<Component>& found) const;
  // The installed component of those codes, through the blueprints that name
  // it; false without touching the disk when none does.
  bool QueryComponent(const FourCC& product, const FourCC& name, std::unique_ptr<Component>& found) const;
  bool IsPresent(const FourCC& product, const FourCC& name) const;
  // Rebuilds the blueprints from the product's blueprint function.
  void ResetBlueprints();
  // A copy of the blueprints.
  std::vector<ComponentBlueprint> Blueprints() const;

 private:
  static std::atomic<Versioner*> s_singleton;

  mutable Tarnwick::Lock::RMutex m_lock;
  const Product m_product;
  mutable std::atomic<int32_t> m_lastDownloadStatus{0};
  std::vector<ComponentBlueprint> m_blueprints TW_GUARDED_BY(m_lock.mutex);
  RetryPolicy m_policy TW_GUARDED_BY(m_lock.mutex);
};

}  // namespace Version
