// vdk::analytics::ApplicationInfo — the identity sent with every event.
//
// A plain value. It is valid unless its session id is exactly
// `kUnsetSessionId` (the low 32 bits set, the high 32 clear), the value a
// default identity holds; 0 and the all-ones id are valid.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vdk::analytics {

struct ApplicationInfo {
  static constexpr uint64_t kUnsetSessionId = 0x00000000FFFFFFFFull;

  bool igr_mode = false;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  uint64_t session_id = kUnsetSessionId;
  uint64_t vant_account_id = 0;
  uint64_t rngseed = 0;
  std::string version;
  std::string locale;
  std::string region;

  bool IsValid() const { return session_id != kUnsetSessionId; }
};

// The debug text "{session_id:..., ..., screen_height:...}".
std::ostream& operator<<(std::ostream& stream, const ApplicationInfo& info);

}  // namespace vdk::analytics
