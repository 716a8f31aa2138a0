// Replies of the patch service: any bytes must parse or be refused without
// fault, answer only components that were asked for, each at most once, and
// leave the reader consistent with what it reports.
#include "Version/PatchQuery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Version::Component;
  using Version::FourCC;
  static const std::vector<Component> asked = {Component(FourCC("Agnt"), FourCC('c', 'd', 'n', '\0'), "", "1"),
                                               Component(FourCC("VKSB"), FourCC("Mac"), "", "1"),
                                               Component(FourCC("VCLT"), FourCC("blob"), "", "1"),
                                               Component(FourCC("VKSB"), FourCC("Mac"), "", "2")};
  Version::VersionHttpReport report(asked);
  report.ParseHttpPostResponse(Tarnwick::string(reinterpret_cast<const char*>(data), size));
  Version::Reply reply;
  report.GetReply(reply);
  if (reply.size() != report.AnsweredCount() || reply.size() > 3) std::abort();
  for (const auto& [component, text] : reply) {
    bool wanted = false;
    for (const Component& question : asked) wanted = wanted || question.SameKey(component);
    if (!wanted) std::abort();
  }
  return 0;
}
