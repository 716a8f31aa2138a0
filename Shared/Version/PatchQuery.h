// The pieces of one patch-service query: the request document, the download
// callback that posts it, and the reader of the reply.
//
// Request, one line without declaration or blanks between elements:
//   <version program="RoI"><record program="VKSB" component="Mac" version="1" />...</version>
// Values are inserted as they are: callers pass codes and version texts that
// need no escaping. Each piece is cut to 1023 characters.
//
// Reply: any document whose "record" elements answer requested components,
//   <record program="VKSB" component="Mac">http://host/manifest;...;1234</record>
// "program" must come before "component" in a record. A record answers the
// first requested component not yet answered whose product code equals the
// program (its first four characters) and whose name code equals the
// component text (Version/FourCC.h); a record for a component answered
// before, or never asked for, is ignored. A record's text is all of its
// character data, entity and character references included, with the white
// space around it dropped.
//
// Each query has its own callback and reader; none of these objects is
// shared between threads.
#pragma once

#include "Version/Component.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/String.h"
#include "Tarnwick/URL.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Version {

// The answer of one query: each answered component's text.
using Reply = std::map<Component, Tarnwick::string>;

// The request document for the program and the components, in their order.
Tarnwick::string FormRequestXml(const char* program, const std::vector<Component>& components);

// Posts the request document and keeps the reply, on the caller's thread.
class HttpPostCallback : public Tarnwick::URL::DownloadCallback {
 public:
  HttpPostCallback(Tarnwick::string postData, size_t replyCapacity);
  ~HttpPostCallback() override = default;
  HttpPostCallback(const HttpPostCallback&) = delete;
  HttpPostCallback& operator=(const HttpPostCallback&) = delete;

  bool WantData() override { return true; }
  void GetHTTPStatusCode(int32_t code) override { m_httpStatus = code; }
  uint32_t GetTimeout() override { return m_timeout; }
  bool ShouldBlock() override { return true; }
  // Waits for the completion of the attempt, when one was delivered.
  void WaitForever() override;
  const char* GetPostData() override { return m_postData.c_str(); }
  // Lengths below 1 are ignored; always true.
  bool ReceivedData(const void* data, int64_t length) override;
  void Completed(Status status) override;

  void SetTimeOutValue(uint32_t milliseconds) { m_timeout = milliseconds; }
  // "text/html"; the download already sends that type for a body without one.
  const char* GetPostContextType() const { return "text/html"; }

  // Empties the reply; the status fields stay.
  void ResetHTTPData();
  // Before an attempt: nothing completed yet, and a status that says failure
  // until the download reports another.
  void BeginAttempt();

  const Tarnwick::string& ReplyText() const { return m_reply; }
  int32_t ReceivedBytes() const { return m_received; }
  int32_t CompletionStatus() const { return m_status; }
  int32_t HTTPStatus() const { return m_httpStatus; }
  void SetHTTPStatus(int32_t code) { m_httpStatus = code; }
  // Whether the current attempt reached `Completed` (a request that could not
  // be made does not).
  bool WasCompleted() const { return m_completed; }

 private:
  Tarnwick::Lock::REvent m_completion;
  Tarnwick::string m_reply;
  int32_t m_received = 0;
  int32_t m_status = Success;
  uint32_t m_timeout = 60000;
  Tarnwick::string m_postData;
  int32_t m_httpStatus = 0;
  bool m_completed = false;
};

// Reads one reply for the requested components.
class VersionHttpReport {
 public:
  explicit VersionHttpReport(const std::vector<Component>& requested);
  VersionHttpReport(const VersionHttpReport&) = delete;
  VersionHttpReport& operator=(const VersionHttpReport&) = delete;

  // Parses the whole text; true when it is a well-formed document. Records
  // read before an error stay in the results.
  bool ParseHttpPostResponse(const Tarnwick::string& text);
  // Replaces the reply's contents with the results.
  void GetReply(Reply& reply) const { reply = m_results; }
  // How many requested components a record answered.
  size_t AnsweredCount() const { return m_results.size(); }

  // One attribute of a record: "program" and "component" (see the top of
  // this file) are true, except a "component" before any "program"; any
  // other name is false. Nothing changes on false.
  bool HandleAttributePair(const char* name, const char* value);
  // The pairs of a record's attribute list (name, value, ..., null); the
  // logical AND of their results.
  bool ReadRecordAttributes(const char** attributes);
  // Sets the text of the record being read; false when it answers nothing.
  bool ProcessPatchInformation(const Tarnwick::string& text);

  // The parser's handlers; the report is the parser's user data.
  static void HandleStartElement(void* report, const char* element, const char** attributes);
  static void HandleEndElement(void* report, const char* element);
  static void HandleCharacterData(void* report, const char* text, int length);

 private:
  bool ParsePatchInfo(const Tarnwick::string& text);

  // The first requested component not answered yet that a record of the
  // program and component text answers; false when there is none.
  bool TakePending(const FourCC& program, const char* component, size_t& index);

  Tarnwick::string m_currentProgram;
  // The entry of the results that the record being read answers, or null.
  Reply::value_type* m_currentEntry = nullptr;
  // The character data of the record being read, gathered piece by piece.
  Tarnwick::string m_currentText;
  std::vector<Component> m_requested;
  // The requested components by product and name (up to its first NUL,
  // which is all of it that a comparison with a text reads), then in request
  // order: (key, index into the requested ones).
  std::vector<std::pair<uint64_t, size_t>> m_pending;
  // For the first entry of each key, the entry that answers next; the
  // entries of a key before it have been answered.
  std::vector<size_t> m_nextPending;
  Reply m_results;
};

}  // namespace Version
