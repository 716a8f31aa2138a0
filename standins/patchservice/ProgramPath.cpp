// Where the build put the program, for those that start it.
#include "PatchService.h"

namespace Standin::PatchService {

std::string DefaultProgram() { return TW_PATCHSERVICE_PROGRAM; }

}  // namespace Standin::PatchService
