// The message sinks of the setup program's "BI" messages (package VANT.BI).
//
// Which named field of an event reaches which message field:
//
//   message                    uint64        int32                            bool                   string
//   BootstrapperSelfPatch      timestamp     old_version, new_version         -                      mfil_url
//   BootstrapperInstallReport  timestamp     retail_agent_version,            is_bootstapper_setup   step
//                                            beta_agent_version (each only
//                                            when it is not -1)
//   BootstrapperSession        timestamp     bootstrapper_version             is_igr_mode            step, uuid, game_uid,
//                                                                                                    game_locale
//   BootstrapperError          timestamp     bootstrapper_version             -                      step, error_type,
//                                                                                                    error_message, context
//
// The identity's session id goes into field 1 of every message, whatever
// its value; nothing else of the identity is sent. A string that is written
// is present even when empty. Every other name is ignored.
#pragma once

#include "Analytics/Registry.h"

#include <string>

namespace vdk::analytics {

// Registers "BootstrapperSelfPatch", "BootstrapperInstallReport",
// "BootstrapperSession" and "BootstrapperError", each making a message sink
// that posts to `url`.
void InitializeProtobufSinkRegistry(const std::string& url, SinkRegistry& registry);

}  // namespace vdk::analytics
