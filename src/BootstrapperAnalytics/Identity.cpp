// The process-wide identity under its lock.
#include "BootstrapperAnalytics/Identity.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Time.h"
#include "Tarnwick/Util/Hash.h"

#include <charconv>

namespace Bootstrapper::Analytics {
namespace {

// Keeps one shared `ApplicationInfo` behind a lock: the installer's stages write it through
// `InitializeApplicationInfo` and `UpdateApplicationInfo`, and events take copies of it. The other
// functions make the values that go with it, namely the time stamp, the custom variables, the seed
// and the number read from the session hash.
constexpr uint64_t kAllBits = ~uint64_t{0};

struct IdentityState {
  Tarnwick::Lock::RMutex lock;
  vdk::analytics::ApplicationInfo info TW_GUARDED_BY(lock.mutex);
};

IdentityState& State() {
  // Built on first use, which C++ makes safe when several threads arrive at once.
  static IdentityState state;
  return state;
}

}  // namespace

uint64_t SessionIdFromHash(const std::string& sessionHash) {
  uint64_t value = kAllBits;
  const char* end = sessionHash.data() + sessionHash.size();
  auto [stop, error] = std::from_chars(sessionHash.data(), end, value);
  // The whole text must be one number in range. "123" gives 123, while "12x" stops early, "-1" has
  // no unsigned reading and 18446744073709551616 overflows; those three give all bits set.
  if (sessionHash.empty() || error != std::errc() || stop != end) return kAllBits;
  return value;
}

void InitializeApplicationInfo(const Identity* identity) {
  IdentityState& state = State();
  {
    // The inner block ends the lock before `UpdateApplicationInfo` takes it again on the same
    // thread.
    Tarnwick::Lock::ScopedMutex held(state.lock.mutex);
    state.info.screen_width = 0;
    state.info.screen_height = 0;
    state.info.rngseed = GetRandomNumberSeed();
    state.info.session_id = vdk::analytics::ApplicationInfo::kUnsetSessionId;
    if (!identity) return;
    state.info.version = identity->version;
    state.info.locale = identity->locale;
    state.info.region = identity->region;
  }
  UpdateApplicationInfo(identity);
}

void UpdateApplicationInfo(const Identity* identity) {
  if (!identity) return;
  IdentityState& state = State();
  Tarnwick::Lock::ScopedMutex held(state.lock.mutex);
  state.info.session_id = SessionIdFromHash(identity->sessionHash);
  state.info.igr_mode = identity->igr;
}

vdk::analytics::ApplicationInfo GetApplicationInfo() {
  IdentityState& state = State();
  Tarnwick::Lock::ScopedMutex held(state.lock.mutex);
  // The copy is made before the lock is released, so the caller can read it without locking.
  return state.info;
}

vdk::analytics::FieldTupleList GetGACustomVariables() {
  // `GetApplicationInfo` takes the lock itself, so this must not be called with the lock held.
  return {"custom_variables", {{3, "BootstrapperVersion", 2, GetApplicationInfo().version}}};
}

vdk::analytics::Field<uint64_t> GetMicrosecondsSinceEpoch() {
  // The division brings the timestamp to microseconds and drops the rest: 2,500,999 counts as
  // 2,500. The offset, in seconds, is scaled to the same unit before the two are added.
  const int64_t microseconds =
      Tarnwick::Time::GetTimestamp() / 1000 + Tarnwick::Time::kUnixEpochOffsetSeconds * 1'000'000;
  return {"timestamp", static_cast<uint64_t>(microseconds)};
}

uint64_t GetRandomNumberSeed() {
  static const uint64_t seed = Tarnwick::Util::Hash64("seedBase");
  return seed;
}

}  // namespace Bootstrapper::Analytics
