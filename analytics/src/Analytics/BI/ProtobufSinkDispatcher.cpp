// Posting one serialised message to the BI collector.
#include "Analytics/BI/ProtobufSink.h"

#include "Analytics/AnalyticsLog.h"
#include "Analytics/Http.h"

#include "VantLog/Log.h"

namespace vdk::analytics {

// Turns the collected message into one POST to the collector and leaves the transfer to the
// processor. The message is serialised first, and the reported size must equal the length of the
// byte string, or nothing goes out. The request and an optional logging callback then travel
// together in one posted job.
void ProtobufSinkDispatcher::Dispatch(RequestProcessor* processor) {
  if (!processor || !IsInitialized()) return;
  std::string bytes;
  int32_t size = 0;
  if (!SerializeToString(bytes, size) || size < 0 || static_cast<size_t>(size) != bytes.size()) return;

  std::shared_ptr<http::Request> request = processor->CreateRequest(url_, http::RequestType::POST);
  if (!request) return;
  request->DisableLogging();
  request->DisableRedirects();
  const std::string name = GetName();
  request->AddHeader("ir-exchange", "BIAPI");
  request->AddHeader("irrh-x-proto-message-type", name);
  request->SetPostData(bytes.data(), static_cast<uint32_t>(size));

  // The callback outlives this sink: it owns copies of what it logs.
  http::ResponseCallback callback;
  if (EnableDispatchResponseLogging()) {
    callback = [name, url = url_](const std::shared_ptr<const http::Response>& response) {
      VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics response received. result_code="
                                              << response->GetStatusCode() << ", type=" << name << ", url=" << url;
    };
  }
  // The job shares ownership of the request, so it stays alive after this method returns. An empty
  // callback makes `Perform` skip the report.
  processor->Post([request, callback] { request->Perform(callback); });

  // Logged once `Post` returns, whatever becomes of the transfer; the HTTP status appears only in
  // the callback's line.
  if (EnableVerboseLogging()) {
    VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics request sent. type=" << name << ", packet=" << GetDebugString();
  } else {
    VANT_LOG(vant::log::g_defaultSource, 1) << "Analytics request sent. type=" << name;
  }
}

}  // namespace vdk::analytics
