// tw_ga_collector — the stand-in web-analytics collector: answers image
// requests at "/__utm.gif" with a 1x1 GIF and journals each with its query
// parameters in the order sent. See Collector.h for the interface.
#include "Collector.h"

namespace {

// A transparent 1x1 GIF.
const unsigned char kPixel[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

void Decode(Standin::Collectors::Record& record) { record.params = Standin::Collectors::QueryParams(record.request.target); }

}  // namespace

int main(int argc, char** argv) {
  Standin::Httpd::Reply pixel;
  pixel.headers = {{"Content-Type", "image/gif"}};
  pixel.body.assign(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
  return Standin::Collectors::RunCollector(argc, argv, {"tw_ga_collector", "/__utm.gif", pixel, Decode});
}
