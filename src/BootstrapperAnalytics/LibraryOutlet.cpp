// The installer's events streamed into the analytics library's loggers.
#include "BootstrapperAnalytics/LibraryOutlet.h"

#include "Analytics/Logger.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "Personality/Regions.h"
#include "Version/FileVersion.h"

#include <type_traits>
#include <variant>

namespace Bootstrapper {

// Replays an installer event, held as plain data, onto a library logger, and turns the locator's
// state into the identity that each event carries. `IdentityOf` gathers that state for both
// identity calls, which differ in how much of it they store.
LibraryOutlet::LibraryOutlet(const vdk::analytics::AnalyticsSettings& settings) : manager_(settings) {}

void LibraryOutlet::Send(const AnalyticsEvent& event) {
  vdk::analytics::Logger logger;
  for (const std::string& sink : event.sinks) logger << vdk::analytics::SinkType(sink);
  // An event without a message, such as a plain page view, names none.
  if (!event.protocol.empty()) logger << vdk::analytics::SerializationProtocol(event.protocol);
  for (const AnalyticsField& field : event.fields) {
    std::visit(
        [&](const auto& value) {
          // The field's type follows the value held: `decay_t` strips the const reference, so an
          // int32_t travels as `Field<int32_t>` and reaches the `Int32` function of a message's
          // field map.
          logger << vdk::analytics::Field<std::decay_t<decltype(value)>>(field.name, value);
        },
        field.value);
  }
  logger << Analytics::GetApplicationInfo() << Analytics::GetMicrosecondsSinceEpoch()
         << Analytics::GetGACustomVariables();
}

Analytics::Identity IdentityOf(Locator& locator) {
  const std::string locale = locator.GetLocale();
  return {Version::GetAppVersion().String().c_str(), locale, vdk::GetDefaultRegionForLocale(locale),
          locator.m_sessionHash, locator.m_igr};
}

void LibraryOutlet::InitializeApplicationInfo(Locator* locator) {
  if (!locator) {
    // A null locator still resets the sizes, the seed and the session id, whereas
    // `UpdateApplicationInfo` below does nothing with one.
    Analytics::InitializeApplicationInfo(nullptr);
    return;
  }
  const Analytics::Identity identity = IdentityOf(*locator);
  Analytics::InitializeApplicationInfo(&identity);
}

void LibraryOutlet::UpdateApplicationInfo(Locator* locator) {
  if (!locator) return;
  // The full identity is built, but only the session hash and the IGR flag are taken from it.
  const Analytics::Identity identity = IdentityOf(*locator);
  Analytics::UpdateApplicationInfo(&identity);
}

}  // namespace Bootstrapper
