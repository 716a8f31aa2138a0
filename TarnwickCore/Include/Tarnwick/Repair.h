// Tarnwick::Repair — the repair log of the archive engine and the callbacks
// through which a host collects repair reports.
//
// Every line of file repair goes to the core log's class 0, file
// "Logs/repair-on-demand.log" (Tarnwick/Log.h): relative to the log's folder,
// stamped with the time of day. Lines carry their own line ends.
//
// Reports: damage detected ("Section_corrupted", "MD5block_corrupted"), a
// step that failed (with a reason: "make_remote_error", "read_data_error",
// "read_md5_error", "delete_file_error", "open_file_error",
// "read_file_error") and a step that succeeded, each with a key naming
// archive and file ("S-A-<archive>;F-<file>;" for a section of the archive
// file, "M-A-..." for an MD5 block, "A-..." for a cached file) and the range.
// The callbacks are process-wide; they may be set at any time and run on
// the thread that repairs, each read as its report is made. Without them
// repairs log exactly the same.
#pragma once

#include "Tarnwick/String.h"

namespace Tarnwick::Repair {

// The repair log's class and file.
inline constexpr int32_t kRepairLogClass = 0;
inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// One printf-style line to the repair log.
void LogRepair(const char* format, ...) TARNWICK_PRINTF(1, 2);

using RepairReportStartCallBack = void (*)(const char* what, int64_t offset, uint32_t length);
using RepairReportFailCallBack = void (*)(const char* key, int64_t offset, uint32_t length, const char* reason);
using RepairReportSuccessCallBack = void (*)(const char* key, int64_t offset, uint32_t length);

// Stores the three callbacks (null allowed: that report is not made).
void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success);
// Call the start, fail or success callback with the arguments when it is
// set.
void LogDetectedError(const char* what, int64_t offset, uint32_t length);
void LogFail(const char* key, int64_t offset, uint32_t length, const char* reason);
void LogSuccess(const char* key, int64_t offset, uint32_t length);

}  // namespace Tarnwick::Repair
