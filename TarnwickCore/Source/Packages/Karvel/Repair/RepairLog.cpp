// The repair log.
#include "Tarnwick/Repair.h"

#include "Tarnwick/Log.h"

#include <cstdarg>

namespace Tarnwick::Repair {

void LogRepair(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Log::VPrintf(kRepairLogClass, kRepairLogName, format, arguments);
  va_end(arguments);
}

}  // namespace Tarnwick::Repair
