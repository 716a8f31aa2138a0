// Bootstrapper::AnalyticsOutlet — where the installer's analytics events go.
//
// The installer builds each event as an `AnalyticsEvent`: the sink types it
// is meant for ("GA", "BI"), the name of its message (the serialisation
// protocol, such as "BootstrapperError"; empty for a page view that names
// none) and its named fields in the order they are streamed. The outlet
// sends it, appending what every installer event carries after its own
// fields: the installer's identity (session, locale, region, version,
// screen size, IGR flag), the "timestamp" field and the web-analytics
// custom variables. The outlet also keeps that identity: the session-hash
// stage initialises it from the locator and the IGR switch updates it.
//
// The analytics library implements the outlet over its loggers; until it is
// plugged in, events reach a `RecordingOutlet`, which keeps them for tests
// and tools to read.
//
// Failures: events never report failure to their emitter and are never
// retried. Threads: `Send` is called on the worker and on the main thread
// (and the agent client's thread); implementations must be thread-safe.
#pragma once

#include "Tarnwick/Lock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Bootstrapper {

class Locator;

struct AnalyticsField {
  std::string name;
  std::variant<std::string, int32_t, bool> value;

  bool operator==(const AnalyticsField&) const = default;
};

struct AnalyticsEvent {
  std::vector<std::string> sinks;  // in streaming order: "GA", "BI"
  std::string protocol;            // the message; "" for none
  std::vector<AnalyticsField> fields;

  // The field's value as text ("" when absent or not a text).
  std::string Text(const std::string& name) const;
  // The field, or null.
  const AnalyticsField* Find(const std::string& name) const;
};

class AnalyticsOutlet {
 public:
  virtual ~AnalyticsOutlet() = default;
  // Sends one event, synchronously or by handing it on; never fails.
  virtual void Send(const AnalyticsEvent& event) = 0;
  // The session-hash stage: the identity's version, locale, region and
  // session from the locator (which may be null).
  virtual void InitializeApplicationInfo(Locator* locator) = 0;
  // The IGR switch: the identity's session and IGR flag again.
  virtual void UpdateApplicationInfo(Locator* locator) = 0;
};

// Keeps every event and call, in order. Thread-safe.
class RecordingOutlet : public AnalyticsOutlet {
 public:
  void Send(const AnalyticsEvent& event) override;
  void InitializeApplicationInfo(Locator* locator) override;
  void UpdateApplicationInfo(Locator* locator) override;

  std::vector<AnalyticsEvent> Events() const;
  // The events of one message ("" for the page views).
  std::vector<AnalyticsEvent> EventsOf(const std::string& protocol) const;
  int InitializeCount() const;
  int UpdateCount() const;

 private:
  mutable Tarnwick::Lock::RMutex m_lock;
  std::vector<AnalyticsEvent> m_events TW_GUARDED_BY(m_lock.mutex);
  int m_initialized TW_GUARDED_BY(m_lock.mutex) = 0;
  int m_updated TW_GUARDED_BY(m_lock.mutex) = 0;
};

}  // namespace Bootstrapper
