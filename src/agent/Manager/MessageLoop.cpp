// The message loop: one step of a message per call, and the reactions of
// the client itself to what the agent answers.
#include "Agent/AgentManagerImpl.h"

#include "Tarnwick/File.h"

namespace Agent {
namespace {

// Whether a 2xx answer's "error" makes it an error answer.
bool IsErrorAnswer(const ParsedData& body) {
  int error = 0;
  // An answer with no numeric "error" is an ordinary one and goes on to HandleResponse.
  if (!ParsedData::GetNumeric(body.Object(), "error", error)) return false;
  // Both ranges include their ends: 1, 3, 2100 and 2700 make an error answer, while 0, 4 and 2099
  // do not.
  return (error >= 2100 && error <= 2700) || (error >= 1 && error <= 3);
}

}  // namespace

// Drives one message through its states until RunMessageLoop says it is done. When stop_ is set
// the message is left in whatever state it has reached, with no report. The exception comes from
// CountFailedSend and ends the message too.
void AgentManagerImpl::HandleMessage(BaseMessage* message) {
  Scoped<BaseMessage> held(message);
  // Failures of an earlier message must not count against this one.
  failedSends_ = 0;
  try {
    while (!stop_) {
      if (RunMessageLoop(held)) return;
    }
  } catch (const AgentLaunchException& unreachable) {
    ReportAgentUnreachable(unreachable.what());
    // The loop has been left, so no MessageTrigger step will follow; the message's reports are
    // fetched directly.
    if (held->HandleAgentDisconnect()) held->GetMessage(this);
  }
}

bool AgentManagerImpl::RunMessageLoop(Scoped<BaseMessage>& held) {
  BaseMessage& message = *held;
  switch (message.state) {
    case MessagePreProcess:
      // The message itself has to move its state on here, or this step would be repeated.
      message.HandlePreMessageProcessing();
      return false;
    case MessageParameters:
      // request_ is shared by all messages. Without the reset, a message that sets no verb because
      // it has nothing to send would go out with the previous one's.
      request_.Reset();
      message.InitializeParameters(request_);
      // An empty verb or path is no request: it is never sent.
      if (!request_.verb || !*request_.verb || !request_.path || !*request_.path) {
        message.HandleNoRequest(this);
        return false;
      }
      server_->AddServerParams(request_);
      message.state = MessageSend;
      return false;
    case MessageSend:
      OnSendMessage(message);
      return false;
    case MessageParse:
      // A body that cannot be parsed ends the message without a report.
      message.state = AgentServer::ParseResponseBody(response_, &parsed_) ? MessageDispatch : MessageEnd;
      return false;
    case MessageDispatch:
      if (IsErrorAnswer(parsed_)) {
        OnErrorResponse(message);
      } else {
        message.HandleResponse(response_.status, &parsed_);
      }
      return false;
    case MessageTrigger:
      OnTriggerMessage(message);
      return false;
    case MessageDone:
      return true;
    case MessageEnd:
      message.state = MessageDone;
      return false;
    default:
      // A state no step knows would keep the loop turning for ever.
      message.state = MessageDone;
      return false;
  }
}

void AgentManagerImpl::OnSendMessage(BaseMessage& message) {
  response_.Clear();
  if (Transport::SendRequest(request_, response_) != 1) {
    CountFailedSend();
    server_->SwitchTransport();
    server_->AuthorizeClient();
    // Back to the parameters, not just to the send, so that AddServerParams runs again after the
    // transport and the authorization have changed.
    message.state = MessageParameters;
    return;
  }
  HandleHttpResult(message);
}

void AgentManagerImpl::HandleHttpResult(BaseMessage& message) {
  const int32_t status = response_.status;
  if (status == 401) {
    // The token is no longer the agent's: a fresh status check reads it.
    CountFailedSend();
    server_->AuthorizeClient();
    message.state = MessageParameters;
    return;
  }
  // Reached by an answer other than 401, so failed sends and 401 answers add up together until the
  // agent gives a different one.
  failedSends_ = 0;
  if (status >= 200 && status <= 299) {
    message.state = MessageParse;
  } else if (status == 400 || status == 405) {
    OnBadRequest(message);
  } else if (status == 404) {
    message.HandleMissingResponse();
  } else {
    message.state = MessageEnd;
  }
}

// Throws once the failures in a row reach kMostFailedSends; below that it waits kResendPauseMs, or
// less if stopped_ is set meanwhile.
void AgentManagerImpl::CountFailedSend() {
  if (++failedSends_ >= kMostFailedSends) throw AgentLaunchException(server_->AgentPath());
  Tarnwick::Lock::EventWaitBlocking(kResendPauseMs, stopped_.event);
  if (stop_) Tarnwick::Lock::EventSet(stopped_.event);  // for every later pause too
}

void AgentManagerImpl::OnBadRequest(BaseMessage& message) {
  if (message.ShouldRetry()) {
    message.state = MessageParameters;
    return;
  }
  AgentErrorData error;
  error.target = "__system__";
  error.code = 2300;
  error.flag = true;
  ReportError(error);
  message.state = MessageDone;
}

void AgentManagerImpl::OnErrorResponse(BaseMessage& message) {
  message.HandleErrorResponse(this, &parsed_);
  message.state = MessageDone;
}

void AgentManagerImpl::OnTriggerMessage(BaseMessage& message) {
  if (message.GetMessageType() == MessageTypeOther) {
    message.GetMessage(this);
  } else if (message.GetMessageType() == MessageTypeGameList) {
    // The type tag is what makes this cast valid; a message with this type must be a
    // GameListMessage.
    ReportInstallList(static_cast<GameListMessage&>(message).GameUids());
  }
  message.state = MessageDone;
}

void AgentManagerImpl::ReportAgentUnreachable(const std::string& agentPath) {
  AgentErrorData error;
  error.target = k_agentLaunchExceptionTarget;
  // Code 2 means the agent's file is there but the agent did not answer, code 1 that the file is
  // missing.
  error.code = Tarnwick::File::Exists(agentPath.c_str()) != Tarnwick::File::kMissing ? 2 : 1;
  error.details["filename"] = agentPath;
  error.flag = true;
  ReportError(error);
}

}  // namespace Agent
