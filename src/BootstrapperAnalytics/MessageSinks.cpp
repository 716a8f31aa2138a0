// The field maps of the four messages and their registration.
#include "BootstrapperAnalytics/MessageSinks.h"

#include "Analytics/BI/ProtobufSink.h"

#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"

namespace vdk::analytics {

using VANT::BI::BootstrapperError;
using VANT::BI::BootstrapperInstallReport;
using VANT::BI::BootstrapperSelfPatch;
using VANT::BI::BootstrapperSession;

// The agent builds read -1 when they were not looked up; such a field stays
// absent.
constexpr int32_t kNotRead = -1;

// Each specialisation maps an event's fields onto one protobuf message, with one function for each
// value type. A field is matched by type and name together, and a name with no branch is skipped
// without notice. Value types not handled here fall to what `NoMessageFields` provides. To add a
// field to a message, extend the function of its type here and stream the same name with that type
// in Events.cpp.
template <>
struct MessageFields<BootstrapperSelfPatch> : NoMessageFields {
  static void Identity(BootstrapperSelfPatch& message, const ApplicationInfo& info) {
    // The session id comes from the application info and not from a named field. It is copied as
    // it is, so an unset id or one with all bits set is written too.
    message.set_session_id(info.session_id);
  }
  static void UInt64(BootstrapperSelfPatch& message, const Field<uint64_t>& field) {
    if (field.name == "timestamp") message.set_timestamp(field.value);
  }
  static void Int32(BootstrapperSelfPatch& message, const Field<int32_t>& field) {
    if (field.name == "old_version") {
      message.set_old_version(field.value);
    } else if (field.name == "new_version") {
      message.set_new_version(field.value);
    }
  }
  // The event's "pageview" text arrives here as well and matches nothing, as it is meant for web
  // analytics.
  static void String(BootstrapperSelfPatch& message, const Field<std::string>& field) {
    if (field.name == "mfil_url") message.set_mfil_url(field.value);
  }
};

// The one map that filters by value: an agent build that was not read stays absent, which a reader
// of the message can tell apart from a build of 0.
template <>
struct MessageFields<BootstrapperInstallReport> : NoMessageFields {
  static void Identity(BootstrapperInstallReport& message, const ApplicationInfo& info) {
    message.set_session_id(info.session_id);
  }
  static void UInt64(BootstrapperInstallReport& message, const Field<uint64_t>& field) {
    if (field.name == "timestamp") message.set_timestamp(field.value);
  }
  static void Int32(BootstrapperInstallReport& message, const Field<int32_t>& field) {
    // Tested before the name, so it covers both agent builds. With a retail build of 7000 and a
    // beta build of -1, only the retail field is set.
    if (field.value == kNotRead) return;
    if (field.name == "retail_agent_version") {
      message.set_retail_agent_version(field.value);
    } else if (field.name == "beta_agent_version") {
      message.set_beta_agent_version(field.value);
    }
  }
  static void Bool(BootstrapperInstallReport& message, const Field<bool>& field) {
    // This spelling is also the one `SendInstallReport` streams; changing it on one side alone
    // would lose the flag.
    if (field.name == "is_bootstapper_setup") message.set_is_bootstapper_setup(field.value);
  }
  static void String(BootstrapperInstallReport& message, const Field<std::string>& field) {
    if (field.name == "step") message.set_step(field.value);
  }
};

template <>
struct MessageFields<BootstrapperSession> : NoMessageFields {
  static void Identity(BootstrapperSession& message, const ApplicationInfo& info) {
    message.set_session_id(info.session_id);
  }
  static void UInt64(BootstrapperSession& message, const Field<uint64_t>& field) {
    if (field.name == "timestamp") message.set_timestamp(field.value);
  }
  static void Int32(BootstrapperSession& message, const Field<int32_t>& field) {
    // No filter for -1 here: the version is written whatever its value, 0 included.
    if (field.name == "bootstrapper_version") message.set_bootstrapper_version(field.value);
  }
  static void Bool(BootstrapperSession& message, const Field<bool>& field) {
    if (field.name == "is_igr_mode") message.set_is_igr_mode(field.value);
  }
  // The four texts are set even when empty, because the event streams an empty string and not a
  // missing field.
  static void String(BootstrapperSession& message, const Field<std::string>& field) {
    if (field.name == "step") {
      message.set_step(field.value);
    } else if (field.name == "uuid") {
      message.set_uuid(field.value);
    } else if (field.name == "game_uid") {
      message.set_game_uid(field.value);
    } else if (field.name == "game_locale") {
      message.set_game_locale(field.value);
    }
  }
};

// The time stamp goes into field 2 here as in the other messages: every
// error event carries one.
template <>
struct MessageFields<BootstrapperError> : NoMessageFields {
  static void Identity(BootstrapperError& message, const ApplicationInfo& info) {
    message.set_session_id(info.session_id);
  }
  static void UInt64(BootstrapperError& message, const Field<uint64_t>& field) {
    if (field.name == "timestamp") message.set_timestamp(field.value);
  }
  static void Int32(BootstrapperError& message, const Field<int32_t>& field) {
    if (field.name == "bootstrapper_version") message.set_bootstrapper_version(field.value);
  }
  // The event also carries "category", "action" and "label", which have no branch here. The
  // message gets the same texts through "error_type", "error_message" and "context".
  static void String(BootstrapperError& message, const Field<std::string>& field) {
    if (field.name == "step") {
      message.set_step(field.value);
    } else if (field.name == "error_type") {
      message.set_error_type(field.value);
    } else if (field.name == "error_message") {
      message.set_error_message(field.value);
    } else if (field.name == "context") {
      message.set_context(field.value);
    }
  }
};

namespace {

// Registers a factory that makes the sink for message type `M`. The lambda keeps its own copy of
// the URL, since it runs later, when the caller's string may be gone.
template <class M>
void RegisterMessage(const char* name, const std::string& url, SinkRegistry& registry) {
  registry.RegisterType(name, [url] { return std::make_shared<ProtobufSink<M>>(url); });
}

}  // namespace

// All four messages post to the same URL and differ only in type and name. The names are the texts
// that events give as their `SerializationProtocol`, so a new message needs three things that
// agree: a field map above, a line here and an event that names it.
void InitializeProtobufSinkRegistry(const std::string& url, SinkRegistry& registry) {
  RegisterMessage<BootstrapperSelfPatch>("BootstrapperSelfPatch", url, registry);
  RegisterMessage<BootstrapperInstallReport>("BootstrapperInstallReport", url, registry);
  RegisterMessage<BootstrapperSession>("BootstrapperSession", url, registry);
  RegisterMessage<BootstrapperError>("BootstrapperError", url, registry);
}

}  // namespace vdk::analytics
