// Standin::Collectors journal — what a collector received, request by
// request, with what it made of each.
//
// A record is one request as it came over the wire (verb, target, headers in
// their order, body) and its reading: for the BI collector the message type
// and its set fields, for the web-analytics collector the query's
// parameters. The text form, one item per line:
//
//   request SEQ
//   verb V
//   target T
//   header NAME: VALUE        (each, in wire order)
//   body N HEX                (N bytes, as 2N lower-case hex digits)
//   message STATUS TYPE       (BI: STATUS decoded, unknown or undecodable)
//   field NAME VALUE          (BI: each set field, in field-number order,
//                              the value in the text format)
//   param NAME VALUE          (GA: each query parameter in order, as sent)
//   end
//
// Failure: `ParseJournal` returns false on malformed text.
#pragma once

#include "RequestStream.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Standin::Collectors {

struct Record {
  uint64_t sequence = 0;
  WireRequest request;
  std::string messageStatus;  // "decoded", "unknown", "undecodable"; "" when none
  std::string messageType;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a field or parameter; "" when absent.
  std::string Field(const std::string& name) const;
  bool HasField(const std::string& name) const;
  std::string Param(const std::string& name) const;
  // The position of a header in the request, -1 when absent.
  int HeaderIndex(const std::string& name) const;
};

std::string FormatRecord(const Record& record);
std::string FormatJournal(const std::vector<Record>& records);
bool ParseJournal(const std::string& text, std::vector<Record>& records);

// The query parameters of a target, in order, as sent.
std::vector<std::pair<std::string, std::string>> QueryParams(const std::string& target);

}  // namespace Standin::Collectors
