/*
 * Keeps a copy of each event sent, in order of arrival, and counts the identity calls, with one
 * lock guarding the list and both counters; it also holds the field lookup of AnalyticsEvent.
 */
#include "BootstrapperLib/Events/AnalyticsOutlet.h"

namespace Bootstrapper {

// With duplicate names the first field wins. The pointer is into `fields` and is valid until that
// vector changes.
const AnalyticsField* AnalyticsEvent::Find(const std::string& name) const {
  for (const AnalyticsField& field : fields)
    if (field.name == name) return &field;
  return nullptr;
}

// Numbers and flags are not converted: a field holding 5 gives "".
std::string AnalyticsEvent::Text(const std::string& name) const {
  const AnalyticsField* field = Find(name);
  if (!field) return {};
  const std::string* text = std::get_if<std::string>(&field->value);
  return text ? *text : std::string();
}

void RecordingOutlet::Send(const AnalyticsEvent& event) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  m_events.push_back(event);
}

void RecordingOutlet::InitializeApplicationInfo(Locator*) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  ++m_initialized;
}

void RecordingOutlet::UpdateApplicationInfo(Locator*) {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  ++m_updated;
}

std::vector<AnalyticsEvent> RecordingOutlet::Events() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  // The list is copied under the lock, so callers can read it while other threads go on sending.
  return m_events;
}

std::vector<AnalyticsEvent> RecordingOutlet::EventsOf(const std::string& protocol) const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  std::vector<AnalyticsEvent> found;
  for (const AnalyticsEvent& event : m_events)
    if (event.protocol == protocol) found.push_back(event);
  return found;
}

int RecordingOutlet::InitializeCount() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_initialized;
}

int RecordingOutlet::UpdateCount() const {
  Tarnwick::Lock::ScopedMutex lock(m_lock.mutex);
  return m_updated;
}

}  // namespace Bootstrapper
