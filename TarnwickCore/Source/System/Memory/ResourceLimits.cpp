// The open-file limit of processes that keep many shared mappings open.
#include "Tarnwick/Memory.h"

#include <sys/resource.h>

#include <algorithm>

namespace Tarnwick::Memory {

bool InitMemoryResources() {
  constexpr rlim_t kWanted = 10240;
  rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return false;
  limits.rlim_cur = limits.rlim_max == RLIM_INFINITY ? kWanted : std::min(limits.rlim_max, kWanted);
  return setrlimit(RLIMIT_NOFILE, &limits) == 0;
}

}  // namespace Tarnwick::Memory
