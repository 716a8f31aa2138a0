// Choosing the transport, and the fallback to the other one.
#include "Agent/Transport.h"

namespace Transport {

int SendRequest(const Parameters& parameters, Response& response) {
  const auto http = [&] { return SendCURLRequest(parameters, response) == 0; };
  const auto pipe = [&] { return SendNamedPipeRequest(parameters, response) == 0; };
  switch (parameters.transportType) {
    case TransportCurl: return http() ? 1 : 2;
    case TransportNamedPipe: return pipe() ? 1 : 2;
    case TransportCurlThenPipe: return http() || pipe() ? 1 : 2;
    case TransportPipeThenCurl: return pipe() || http() ? 1 : 2;
  }
  return 0;
}

}  // namespace Transport
