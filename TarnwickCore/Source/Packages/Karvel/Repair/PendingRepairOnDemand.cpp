// Engine code that the opener and the table loader call but that is not
// part of the engine yet. Each entry declines, which the callers handle as
// their failure paths already do: a damaged header or table is not
// repaired. The part's own source file replaces its definitions here.
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/Karvel/ErrorHandler.h"

namespace Tarnwick::Karvel {

bool KvlRepairOnDemandErrorHandler::HandleLoadAndVerify(HSFILERecord*, uint8_t*, int64_t, uint32_t,
                                                        const Util::Digest<16>&) {
  return false;
}

bool KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(HSFILERecord*, uint8_t*, int64_t, uint32_t) {
  return false;
}

bool KvlRepairOnDemandErrorHandler::HandleKVLHeaderError(HSFILERecord*, int64_t, uint32_t) { return false; }

}  // namespace Tarnwick::Karvel
