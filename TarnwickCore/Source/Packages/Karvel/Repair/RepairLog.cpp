// The repair log and the report callbacks.
#include "Tarnwick/Repair.h"

#include "Tarnwick/Log.h"

#include <atomic>
#include <cstdarg>

namespace Tarnwick::Repair {

namespace {

// Each slot starts out null, and a report whose slot is null is dropped.
std::atomic<RepairReportStartCallBack> s_RepairReportStartCallBack{nullptr};
std::atomic<RepairReportFailCallBack> s_RepairReportFailCallBack{nullptr};
std::atomic<RepairReportSuccessCallBack> s_RepairReportSuccessCallBack{nullptr};

}  // namespace

void LogRepair(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Log::VPrintf(kRepairLogClass, kRepairLogName, format, arguments);
  va_end(arguments);
}

// The three stores are separate, so a report made on another thread meanwhile may meet a new start
// callback beside an old fail callback. Passing null switches a report off.
void SetRepairReportCallbacks(RepairReportStartCallBack start, RepairReportFailCallBack fail,
                              RepairReportSuccessCallBack success) {
  s_RepairReportStartCallBack.store(start, std::memory_order_release);
  s_RepairReportFailCallBack.store(fail, std::memory_order_release);
  s_RepairReportSuccessCallBack.store(success, std::memory_order_release);
}

void LogDetectedError(const char* what, int64_t offset, uint32_t length) {
  // Loaded once into a local, so a callback cleared after the test cannot turn the call into one
  // through null.
  if (RepairReportStartCallBack callback = s_RepairReportStartCallBack.load(std::memory_order_acquire))
    callback(what, offset, length);
}

// The offset is passed on as given: HandleMD5BlockError sends a block number when marking fails,
// but a byte position when reading again fails.
void LogFail(const char* key, int64_t offset, uint32_t length, const char* reason) {
  if (RepairReportFailCallBack callback = s_RepairReportFailCallBack.load(std::memory_order_acquire))
    callback(key, offset, length, reason);
}

void LogSuccess(const char* key, int64_t offset, uint32_t length) {
  if (RepairReportSuccessCallBack callback = s_RepairReportSuccessCallBack.load(std::memory_order_acquire))
    callback(key, offset, length);
}

}  // namespace Tarnwick::Repair
