// What the stand-in agent's suites share: journal predicates and the
// reading of socket replies.
#pragma once

#include "AgentProcess.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace AgentTestSupport {

using Standin::Journal::Entry;

// Accepts the journal line of an operation of that kind reaching the state.
inline auto OperationState(const std::string& kind, const std::string& state) {
  return [kind, state](const Entry& entry) {
    return entry.event == "operation" && entry.other.count("kind") && entry.other.at("kind") == kind &&
           entry.other.count("state") && entry.other.at("state") == state;
  };
}

// A socket reply split into its status word and the bytes behind it; the
// status is -1 for a reply shorter than its status word.
struct PipeReply {
  int64_t status = -1;
  std::string rest;
};

inline PipeReply SplitReply(const std::string& reply) {
  PipeReply split;
  if (reply.size() < 4) return split;
  uint32_t status;
  std::memcpy(&status, reply.data(), 4);
  split.status = status;
  split.rest = reply.substr(4);
  return split;
}

}  // namespace AgentTestSupport
