// A game uid made into one segment of a resource path.
#include "Agent/RequestBodies.h"

namespace Agent {

std::string ResourcePath(const char* root, const std::string& uid) {
  // A point is encoded too: a uid of "." or ".." would otherwise be a
  // dot segment, which the HTTP client folds into the path above.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path(root);
  path.push_back('/');
  for (const char c : uid) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~';
    if (unreserved) {
      path.push_back(c);
    } else {
      path.push_back('%');
      path.push_back(kHex[byte >> 4]);
      path.push_back(kHex[byte & 0xF]);
    }
  }
  return path;
}

}  // namespace Agent
