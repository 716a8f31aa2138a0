// Agent::ResourceHash_T — the key of the agent client's games and polls.
//
// A key names a text by its case-insensitive 64-bit hash
// (`Tarnwick::Util::Hash64I`: FNV-1a over the bytes folded to upper case);
// keys compare by the hash alone, as a signed 64-bit number, so texts that
// differ only in letter case (or whose hashes collide) name the same entry.
// The text is kept for the logs and the reports. Plain values.
#pragma once

#include "Tarnwick/Util/Hash.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Agent {

// The case-insensitive hash of a text, as a signed 64-bit number.
inline long long GetHash(std::string_view text) {
  return static_cast<long long>(Tarnwick::Util::Hash64I(text.data(), static_cast<uint32_t>(text.size())));
}

template <class Hash>
struct ResourceHash_T {
  Hash hash = 0;
  std::string text;
  bool flag = false;

  // The key of a text (flag false).
  static ResourceHash_T Of(std::string_view text) { return ResourceHash_T{GetHash(text), std::string(text), false}; }

  bool operator<(const ResourceHash_T& other) const { return hash < other.hash; }
  bool operator==(const ResourceHash_T& other) const { return hash == other.hash; }
};

using ResourceHash = ResourceHash_T<long long>;

}  // namespace Agent
