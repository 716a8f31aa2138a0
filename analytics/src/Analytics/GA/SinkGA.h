// vdk::analytics::SinkGA — the "GA" sink: each event as one image request of
// the classic web-analytics tracking protocol (a GET of "/__utm.gif",
// protocol version 5.3.9).
//
// An event with both a category and an action is sent as an event hit;
// otherwise an event with a page is sent as a page view of the page prefix
// followed by the page; anything else, a disabled sink or an identity that
// is not valid sends nothing. The identity gives the host name's region,
// the language, the screen size and the session; the request count and the
// random number are the process's own.
//
// Threads: the request count and the random source are process-wide and
// safe to use from every thread that emits events.
#pragma once

#include "Analytics/Sink.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdk::analytics {

class SinkGA final : public Sink {
 public:
  // `collectorHost` is the host (and port) the image requests go to.
  SinkGA(std::string collectorHost, std::string propertyId, std::string domain, std::string pagePrefix);

  void SetConfiguration(const SinkConfiguration& configuration) override;
  // "pageview", "category", "action" and "label".
  void WriteFieldString(const Field<std::string>& field) override;
  // "value".
  void WriteFieldInt32(const Field<int32_t>& field) override;
  // "custom_variables".
  void WriteFieldTupleList(const FieldTupleList& list) override;
  void WriteApplicationInfo(const ApplicationInfo& info) override;
  void Dispatch(RequestProcessor* processor) override;

 private:
  std::string collectorHost_;
  std::string propertyId_;
  std::string domain_;
  std::string pagePrefix_;
  std::string page_;
  std::string category_;
  std::string action_;
  std::string label_;
  std::vector<Tuple> customVariables_;
  int32_t value_ = -1;
  ApplicationInfo applicationInfo_;
  SinkConfiguration configuration_;
};

}  // namespace vdk::analytics
