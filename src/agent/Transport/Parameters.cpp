// The request and answer records.
#include "Agent/Transport.h"

#include "Tarnwick/String.h"

namespace Transport {

void Parameters::Reset() {
  verb = "";
  path = "";
  host = nullptr;
  port = 0;
  headers.clear();
  body = nullptr;
  bodyLength = 0;
  primaryPipeName.clear();
  secondaryPipeName.clear();
  transportType = TransportCurl;
  limits = Limits();
  url.clear();
  useSecondaryPipe = false;
}

const char* Parameters::GetUrl() const {
  if (!host) return path;
  // Composed once: a record whose port or path changes later keeps the URL
  // it was first sent to until it is reset. Not cut to a fixed size, so a
  // long path is never sent truncated.
  if (url.empty()) url = "http://" + std::string(host) + ":" + std::to_string(port) + path;
  return url.c_str();
}

const char* Parameters::GetPipeName(bool toggle) const {
  if (toggle) useSecondaryPipe = !useSecondaryPipe;
  return useSecondaryPipe ? secondaryPipeName.c_str() : primaryPipeName.c_str();
}

void Response::Clear() {
  status = 0;
  body.Resize(0);
}

bool Response::SetBody(std::string_view bytes) {
  if (bytes.size() > UINT32_MAX || !body.Resize(static_cast<uint32_t>(bytes.size()))) return false;
  if (!bytes.empty()) Tarnwick::String::MemCopy(body.Data(), bytes.data(), bytes.size());
  return true;
}

}  // namespace Transport
