// One-time initialisation.
//
// The first caller to raise `entered` runs the initialiser and then sets
// `done`; everyone else sleeps in 1 ms steps until `done` is set. Once it is,
// callers return after a single load and never touch `entered` again.
#include "System/Lock/SystemLock.h"

namespace Tarnwick::Lock {

void DoOnce(DoOnceData& once, void (*function)(void*), void* argument) {
  if (once.done.load(std::memory_order_acquire) & 1) return;
  if (once.entered.fetch_add(1, std::memory_order_acq_rel) == 0) {
    function(argument);
    once.done.store(1, std::memory_order_release);
    return;
  }
  while (!(once.done.load(std::memory_order_acquire) & 1)) System_Time::SleepMicroseconds(1000);
}

}  // namespace Tarnwick::Lock
