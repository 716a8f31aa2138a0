// The local-socket transport: the request as one frame, the reply as one
// frame with its status word, on the primary socket name and then on the
// other one.
#include "Agent/Transport.h"

#include "Transport/TrafficLog.h"

#include "Tarnwick/Log.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace Transport {
namespace {

// verb NUL path NUL headers("name:value\n"...) NUL body NUL
std::string RequestMessage(const Parameters& parameters) {
  std::string message;
  message.append(parameters.verb ? parameters.verb : "");
  message.push_back('\0');
  message.append(parameters.path ? parameters.path : "");
  message.push_back('\0');
  for (const auto& [name, value] : parameters.headers) {
    message.append(name).push_back(':');
    message.append(value).push_back('\n');
  }
  message.push_back('\0');
  if (parameters.bodyLength != 0) message.append(parameters.body, parameters.bodyLength);
  message.push_back('\0');
  return message;
}

constexpr size_t kStatusBytes = 4;

}  // namespace

ClientDispatcher::ClientDispatcher(Response& response, const char* pipeName)
    : response_(response), pipeName_(pipeName) {}

void ClientDispatcher::HandleIncomingMessage(const char* data, unsigned long size, bool last) {
  if (!running_) return;
  try {
    received_.append(data, size);
  } catch (const std::bad_alloc&) {
    running_ = false;
    Log("Pipe (%s) reply of %zu bytes cannot be held\n", pipeName_, received_.size() + size);
    return;
  }
  if (!last) return;
  running_ = false;
  if (received_.size() < kStatusBytes) {
    Log("Pipe (%s) reply of %zu bytes carries no status\n", pipeName_, received_.size());
    return;
  }
  int32_t status;
  std::memcpy(&status, received_.data(), sizeof status);  // host byte order
  std::string_view body(received_);
  body.remove_prefix(kStatusBytes);
  // One NUL closing the body is the agent's terminator, not part of it.
  if (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  response_.status = status;
  if (!response_.SetBody(body)) {
    Log("Pipe (%s) reply of %zu bytes cannot be held\n", pipeName_, body.size());
    return;
  }
  completed_ = true;
}

bool ClientDispatcher::NextOutgoingMessage(Tarnwick::string& message) {
  message.clear();
  if (outgoing_.empty()) {
    running_ = false;
    return false;
  }
  message.assign(outgoing_.front().data(), outgoing_.front().size());
  outgoing_.pop_front();
  return true;
}

bool ClientDispatcher::ContinueRunning() const { return running_ && !outgoing_.empty(); }

void ClientDispatcher::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Tarnwick::Log::VPrintf(detail::kLogClass, detail::kLogName, format, arguments);
  va_end(arguments);
}

int SendNamedPipeRequest(const Parameters& parameters, Response& response) {
  const std::string message = RequestMessage(parameters);
  Tarnwick::NamedPipe::ClientLimits limits;
  limits.sendTimeoutMs = parameters.limits.connectMs;
  limits.receiveTimeoutMs = parameters.limits.idleMs;
  limits.maxMessage = kMaxReplyBytes + kStatusBytes + 1;  // the body, its status word and terminator
  for (const bool toggle : {false, true}) {
    response.Clear();
    ClientDispatcher dispatcher(response, parameters.GetPipeName(toggle));
    dispatcher.Queue(message);
    if (Tarnwick::NamedPipe::PipeClientRoutine(&dispatcher, limits) == 0 && dispatcher.Completed()) return 0;
  }
  return -1;
}

}  // namespace Transport
