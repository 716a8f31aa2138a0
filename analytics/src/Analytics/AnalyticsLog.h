// The analytics library's log source, "Analytics" (default level 1).
#pragma once

#include "VantLog/Log.h"

namespace vdk::analytics {

const vant::log::Source& GetVantLogSource();

}  // namespace vdk::analytics
