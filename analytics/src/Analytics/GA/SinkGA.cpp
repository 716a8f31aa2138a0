// The "GA" sink and the request builder it uses for one dispatch.
//
// The URL is built parameter by parameter in the protocol's fixed order.
// Texts that come from the event (category, action, label, page) and the
// language are percent-encoded; the property identifier, the custom
// variables and the fixed cookie text go as they are.
#include "Analytics/GA/SinkGA.h"

#include "Analytics/AnalyticsLog.h"
#include "Analytics/Http.h"
#include "Analytics/Transport/AnalyticsRequest.h"

#include "VantLog/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <random>

namespace vdk::analytics {
namespace {

// Requests built by every GA sink of the process; the first one is 1.
std::atomic<uint32_t> s_numRequestsSent{0};

// A pseudo-random number of the C library's range, from a generator of the
// calling thread's own.
uint32_t NextRandom() {
  // Seeded once per thread, on the first call there. With no generator shared between threads, no
  // lock is needed.
  thread_local std::minstd_rand generator(std::random_device{}());
  // `minstd_rand` yields 1 to 2147483646, so the result is never 0 and the cast loses nothing.
  return static_cast<uint32_t>(generator());
}

// Joins prefix and page, adding a slash only when a non-empty page lacks its own: "shop" with
// "cart" or with "/cart" gives "shop/cart", and an empty page gives the prefix alone.
std::string CreateTrackingUrl(const std::string& prefix, const std::string& page) {
  std::string url = prefix;
  if (!page.empty() && page.front() != '/') url += '/';
  return url + page;
}

std::string FormatUrlForPageview(std::string trackingUrl) {
  // The closing slash is added before escaping, so it is encoded together with the rest of the
  // path: "shop/cart" becomes "shop/cart/" first. An empty URL stays empty.
  if (!trackingUrl.empty() && trackingUrl.back() != '/') trackingUrl += '/';
  return http::EscapeURL(trackingUrl);
}

std::string Lower(std::string text) {
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Builds the parameters that event hits and page views have in common. The callers append `utmt`
// and `utme` behind them, so the result has to end in a complete parameter.
std::string BuildAnalyticsUrlBase(const std::string& collectorHost, const std::string& propertyId,
                                  const std::string& domain, const ApplicationInfo& info, uint32_t count,
                                  uint64_t random, uint64_t sessionId, const std::string& trackingUrl) {
  const std::string session = std::to_string(sessionId);
  std::string url = "http://" + collectorHost + "/__utm.gif?utmwv=5.3.9";
  url += "&utmac=" + propertyId;
  // The region becomes a lower-case subdomain: region "EU" and domain "example.com" give
  // "eu.example.com". Without a region the domain stands alone, with no leading dot.
  url += "&utmhn=" + (info.region.empty() ? std::string() : Lower(info.region) + ".") + domain;
  url += "&utmcs=UTF-8";
  url += "&utmp=" + FormatUrlForPageview(trackingUrl);
  url += "&utmul=" + http::EscapeURL(info.locale);
  url += "&utms=" + std::to_string(count);
  url += "&utmsr=" + std::to_string(info.screen_width) + "x" + std::to_string(info.screen_height);
  url += "&utmhid=" + session;
  url += "&utmn=" + std::to_string(random);
  // This text is already percent-encoded (%3D is "="), so running it through `EscapeURL` would
  // encode the percent signs a second time. The session number appears both here and in `utmhid`.
  url += "&utmcc=__utma%3D169301091." + session;
  url += ".1333590926.1333590926.1333649525.2%3B%2B";
  url += "&utmu=q~";
  return url;
}

// "8(names)9(values)11(scopes)", one "slot!item" per slot in ascending
// order, a later tuple of a slot replacing an earlier one.
std::string BuildCustomVariables(const std::vector<Tuple>& tuples) {
  struct CustomVariable {
    std::string name;
    std::string value;
    int32_t scope = 0;
  };
  // An ordered map gives both rules at once: iteration runs by ascending slot, and assigning to an
  // existing slot overwrites it. Slots 2 (b, y, scope 3) and 1 (a, x, scope 3) come out as
  // "8(1!a*2!b)9(1!x*2!y)11(1!3*2!3)".
  std::map<int32_t, CustomVariable> builder;
  for (const Tuple& tuple : tuples) builder[tuple.slot] = {tuple.name, tuple.value, tuple.scope};
  std::string names, values, scopes;
  for (const auto& [slot, variable] : builder) {
    // Slots are unique in the map, so comparing with the first key is enough to find the first
    // entry, which takes no separator.
    const char* separator = slot == builder.begin()->first ? "" : "*";
    const std::string key = std::to_string(slot) + "!";
    names += separator + key + variable.name;
    values += separator + key + variable.value;
    scopes += separator + key + std::to_string(variable.scope);
  }
  return "8(" + names + ")9(" + values + ")11(" + scopes + ")";
}

// Category "Setup" and action "Start" with no label and value 7 give "5(Setup*Start)(7)"; with
// value -1 the result is "5(Setup*Start)".
std::string BuildEncodedEvent(const std::string& category, const std::string& action, const std::string& label,
                              int32_t value) {
  std::string text = "5(";
  text += http::EscapeURL(category);
  text += "*";
  text += http::EscapeURL(action);
  if (!label.empty()) text += http::EscapeURL("*" + label);
  text += ")";
  // -1 stands for "no value" and is also the initial `value_` of the sink, so an event that
  // streams -1 looks the same as one that streams none. Zero is written, as "(0)".
  if (value != -1) {
    text += "(";
    text += std::to_string(value);
    text += ")";
  }
  return text;
}

// One dispatch's requests.
class GoogleAnalytics {
 public:
  GoogleAnalytics(RequestProcessor* processor, bool logResponses) : processor_(processor), logResponses_(logResponses) {}
  virtual ~GoogleAnalytics() = default;

  void TrackEvent(const std::string& collectorHost, const std::string& propertyId, const std::string& domain,
                  const ApplicationInfo& info, const std::string& trackingUrl, const std::string& category,
                  const std::string& action, const std::string& label, int32_t value,
                  const std::vector<Tuple>& customVariables) {
    // The atomic increment returns this request's own number, so threads sending at the same time
    // get different counts. Reading the counter again later could return another request's number.
    const uint32_t count = ++s_numRequestsSent;
    // The product is computed in 32 bits and wraps: 2147483646 times 3 is 6442450938, which leaves
    // 2147483642.
    const uint64_t random = static_cast<uint32_t>(NextRandom() * count);
    DispatchToUrl(BuildAnalyticsUrlBase(collectorHost, propertyId, domain, info, count, random, info.session_id,
                                        trackingUrl) +
                  "&utmt=event&utme=" + BuildEncodedEvent(category, action, label, value) +
                  BuildCustomVariables(customVariables));
    VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics request sent. type=Event(category=" << category
                                            << ",action=" << action << ",label=" << label << ",value=" << value
                                            << ")";
  }

  // Sends a page view from the same base URL as an event, with `utmt` left empty and no event text
  // in `utme`. It draws on the same request counter, so both kinds of hit share one numbering.
  void TrackPageView(const std::string& collectorHost, const std::string& propertyId, const std::string& domain,
                     const ApplicationInfo& info, const std::string& trackingUrl,
                     const std::vector<Tuple>& customVariables) {
    const uint32_t count = ++s_numRequestsSent;
    const uint64_t random = static_cast<uint32_t>(NextRandom() * count);
    std::string url = BuildAnalyticsUrlBase(collectorHost, propertyId, domain, info, count, random, info.session_id,
                                            trackingUrl) +
                      "&utmt=";
    const std::string variables = BuildCustomVariables(customVariables);
    if (!variables.empty()) url += "&utme=" + variables;
    DispatchToUrl(url);
    VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics request sent. type=PageView(trackingUrl=" << trackingUrl
                                            << ")";
  }

 private:
  // Both kinds of hit end here: the finished URL becomes a GET whose transfer runs inside a posted
  // job. If the processor supplies no request, nothing is posted.
  void DispatchToUrl(const std::string& url) {
    std::shared_ptr<http::Request> request = processor_->CreateRequest(url, http::RequestType::GET);
    if (!request) return;
    request->DisableLogging();
    http::ResponseCallback callback;
    if (logResponses_) {
      // The URL is captured by value because the job may run after this builder, a local of
      // `SinkGA::Dispatch`, is gone.
      callback = [url](const std::shared_ptr<const http::Response>& response) {
        VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics response received. result_code="
                                                << response->GetStatusCode() << ", url=" << url;
      };
    }
    processor_->Post([request, callback] { request->Perform(callback); });
  }

  // Borrowed, not owned. It is used only during the dispatch call; the posted job captures the
  // request and the callback, never this object.
  RequestProcessor* processor_;
  bool logResponses_;
};

}  // namespace

SinkGA::SinkGA(std::string collectorHost, std::string propertyId, std::string domain, std::string pagePrefix)
    : collectorHost_(std::move(collectorHost)),
      propertyId_(std::move(propertyId)),
      domain_(std::move(domain)),
      pagePrefix_(std::move(pagePrefix)) {}

void SinkGA::SetConfiguration(const SinkConfiguration& configuration) { configuration_ = configuration; }

void SinkGA::WriteFieldString(const Field<std::string>& field) {
  if (field.name == "pageview") {
    page_ = field.value;
  } else if (field.name == "category") {
    category_ = field.value;
  } else if (field.name == "action") {
    action_ = field.value;
  } else if (field.name == "label") {
    label_ = field.value;
  }
}

void SinkGA::WriteFieldInt32(const Field<int32_t>& field) {
  // Only a 32-bit signed field named "value" gets here; the same name with another integer type
  // goes to a base writer that ignores it.
  if (field.name == "value") value_ = field.value;
}

void SinkGA::WriteFieldTupleList(const FieldTupleList& list) {
  if (list.name == "custom_variables") customVariables_ = list.tuples;
}

void SinkGA::WriteApplicationInfo(const ApplicationInfo& info) { applicationInfo_ = info; }

// Chooses between the two kinds of hit from whatever fields were collected, and does not clear
// them afterwards, so a second call would send the hit again.
void SinkGA::Dispatch(RequestProcessor* processor) {
  if (!processor || configuration_.enabled == 0 || !applicationInfo_.IsValid()) return;
  // Both texts are required: a category without an action falls back to a page view if there is a
  // page, and otherwise sends nothing.
  const bool event = !category_.empty() && !action_.empty();
  if (!event && page_.empty()) return;
  GoogleAnalytics builder(processor, configuration_.dispatchResponseLogging != 0);
  // Built for events too, so a page streamed along with an event is still reported in `utmp`;
  // without a page the prefix alone is used.
  const std::string trackingUrl = CreateTrackingUrl(pagePrefix_, page_);
  if (event) {
    builder.TrackEvent(collectorHost_, propertyId_, domain_, applicationInfo_, trackingUrl, category_, action_, label_,
                       value_, customVariables_);
  } else {
    builder.TrackPageView(collectorHost_, propertyId_, domain_, applicationInfo_, trackingUrl, customVariables_);
  }
}

}  // namespace vdk::analytics
