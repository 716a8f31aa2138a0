// Tarnwick::Repair — the repair log of the archive engine.
//
// Every line of file repair goes to the core log's class 0, file
// "Logs/repair-on-demand.log" (Tarnwick/Log.h): relative to the log's folder,
// stamped with the time of day. Lines carry their own line ends.
#pragma once

#include "Tarnwick/String.h"

namespace Tarnwick::Repair {

// The repair log's class and file.
inline constexpr int32_t kRepairLogClass = 0;
inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// One printf-style line to the repair log.
void LogRepair(const char* format, ...) TARNWICK_PRINTF(1, 2);

}  // namespace Tarnwick::Repair
