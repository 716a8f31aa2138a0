// The collectors' request stream over arbitrary bytes, cut at a point the
// input chooses: besides ASan's checks, every request it completes must be
// handed on (`Forwarded`) as bytes that a fresh stream reads back as the
// same request, and what it cannot read must fail it for good.
#include "RequestStream.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Standin::Collectors::RequestStream;
using Standin::Collectors::WireRequest;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const size_t length = size - 1;

  RequestStream stream;
  std::vector<WireRequest> complete;
  const bool first = stream.Feed(bytes, std::min(cut, length), complete);
  const bool second = stream.Feed(bytes + std::min(cut, length), length - std::min(cut, length), complete);
  Check(first || !second);
  Check(stream.Failed() == !second);

  for (const WireRequest& request : complete) {
    Check(request.body.size() <= RequestStream::kMaxBody);
    RequestStream again;
    std::vector<WireRequest> read;
    const std::string forwarded = Forwarded(request);
    Check(again.Feed(forwarded.data(), forwarded.size(), read));
    Check(read.size() == 1);
    Check(read[0].verb == request.verb && read[0].target == request.target && read[0].version == request.version);
    Check(read[0].body == request.body);
    for (const auto& header : request.headers) Check(read[0].Header(header.first) == request.Header(header.first));
  }
  return 0;
}
