// `DownloadURL`: build the request from the callback, then run it on the
// calling thread (blocking) or hand it to the download thread.
#include "Packages/URL/Downloader.h"

#include <new>

namespace Tarnwick::URL {

const char* DownloadCallback::GetVerb() {
  if (GetPostData()) return "POST";
  return WantData() ? "GET" : "HEAD";
}

bool DownloadURL(const char* url, DownloadCallback* callback) {
  if (!callback) return false;
  System_URL::Downloader& downloader = System_URL::Downloader::Get();
  System_URL::Request request;
  if (!System_URL::BuildRequest(url, *callback, request)) return false;

  if (request.blocking) {
    System_URL::Transfer transfer(callback, std::move(request));
    if (!transfer.IsHTTP()) {
      transfer.FinishNotHTTP();
      return false;
    }
    if (!transfer.Prepare()) return false;
    while (transfer.Finish(curl_easy_perform(transfer.Handle())) == System_URL::Transfer::Next::Again) {
    }
    return transfer.Succeeded();
  }

  std::unique_ptr<System_URL::Transfer> transfer(new (std::nothrow) System_URL::Transfer(callback, std::move(request)));
  if (!transfer || (transfer->IsHTTP() && !transfer->Prepare())) return false;
  downloader.Submit(std::move(transfer));
  return true;
}

}  // namespace Tarnwick::URL
