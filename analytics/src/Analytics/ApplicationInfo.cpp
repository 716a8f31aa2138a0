// The identity's debug text.
#include "Analytics/ApplicationInfo.h"

namespace vdk::analytics {

// Writes the fields as name:value pairs in braces, session_id first; igr_mode becomes an int, so
// it prints as 1 or 0 even on a stream with boolalpha set.
std::ostream& operator<<(std::ostream& stream, const ApplicationInfo& info) {
  return stream << "{session_id:" << info.session_id << ", vant_account_id:" << info.vant_account_id
                << ", rngseed:" << info.rngseed << ", version:" << info.version << ", locale:" << info.locale
                << ", region:" << info.region << ", igr_mode:" << (info.igr_mode ? 1 : 0)
                << ", screen_width:" << info.screen_width << ", screen_height:" << info.screen_height << "}";
}

}  // namespace vdk::analytics
