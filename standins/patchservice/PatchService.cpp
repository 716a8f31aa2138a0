// The patch service's answers: record tables, the reading of a request and
// the writing of its reply, and the filler that puts them on "/patch".
#include "PatchService.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

namespace Standin::PatchService {
namespace {

// Text for an element's content or an attribute's value.
std::string Escaped(const std::string& text) {
  std::string out;
  // Works on one character at a time, so the '&' of an entity just written is not escaped again:
  // "a&<" becomes "a&amp;&lt;". Apostrophes may stay, as FormatReply puts attribute values in
  // double quotes.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The state that the expat callbacks share through the user data pointer. The asked list belongs
// to ParseRequest's caller and is filled directly, even when the document turns out to be invalid.
struct RequestReading {
  std::string program;
  std::vector<Asked>* asked;
  int depth = 0;
  bool valid = true;
};

const char* Attribute(const char** attributes, const char* name) {
  // Expat passes names and values in turn, ended by a null pointer, hence the step of two.
  for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2) {
    if (std::strcmp(attributes[i], name) == 0) return attributes[i + 1];
  }
  return nullptr;
}

void XMLCALL StartRequestElement(void* data, const XML_Char* element, const XML_Char** attributes) {
  auto& reading = *static_cast<RequestReading*>(data);
  // Takes the depth before raising it: the root sees 0 and its children 1. It is raised ahead of
  // every early return, so that EndRequestElement's decrement matches.
  const int depth = reading.depth++;
  if (depth == 0) {
    const char* program = Attribute(attributes, "program");
    if (std::strcmp(element, "version") != 0 || !program) reading.valid = false;
    // Parsing goes on after a wrong root, so a missing attribute becomes an empty string; a
    // std::string must not be assigned a null pointer.
    reading.program = program ? program : "";
    return;
  }
  const char* program = Attribute(attributes, "program");
  const char* component = Attribute(attributes, "component");
  if (depth != 1 || std::strcmp(element, "record") != 0 || !program || !component) {
    reading.valid = false;
    return;
  }
  reading.asked->emplace_back(program, component);
}

void XMLCALL EndRequestElement(void* data, const XML_Char* /*element*/) { --static_cast<RequestReading*>(data)->depth; }

// The records of the table that the request asks for, in the table's order.
std::vector<Record> Answering(const std::vector<Record>& table, const std::vector<Asked>& asked) {
  std::vector<Record> answers;
  // The table is the outer loop, which gives the table's order and keeps its duplicate rows. The
  // break stops a question asked twice from answering one row twice.
  for (const Record& record : table) {
    for (const Asked& question : asked) {
      if (question.first == record.program && question.second == record.component) {
        answers.push_back(record);
        break;
      }
    }
  }
  return answers;
}

bool IsRecordsBody(const std::string& body) {
  const size_t marker = std::strlen(kRecordsMarker);
  // The marker must fill the first line: "@records" alone or before a newline passes, "@records2"
  // does not.
  return body.compare(0, marker, kRecordsMarker) == 0 && (body.size() == marker || body[marker] == '\n');
}

}  // namespace

std::string FormatRecordTable(const std::vector<Record>& records) {
  std::string text;
  for (const Record& record : records) text += record.program + " " + record.component + " " + record.text + "\n";
  return text;
}

// Replaces the list's contents. On failure the rows read before the bad line remain in it.
bool ParseRecordTable(const std::string& text, std::vector<Record>& records) {
  records.clear();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const size_t first = line.find(' ');
    // Refuses a line without a space, with an empty program or with an empty component. "RoI Mac"
    // passes with empty text; "RoI  Mac" with two spaces does not.
    if (first == std::string::npos || first == 0 || first + 1 == line.size() || line[first + 1] == ' ') return false;
    const size_t second = line.find(' ', first + 1);
    Record record;
    record.program = line.substr(0, first);
    // For "RoI Mac a b" the spaces are at 3 and 7, so the component is the 3 characters from 4 and
    // the text is "a b".
    record.component = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) record.text = line.substr(second + 1);
    records.push_back(std::move(record));
  }
  return true;
}

Httpd::Reply RecordsReply(const std::vector<Record>& records) {
  Httpd::Reply reply;
  reply.body = std::string(kRecordsMarker) + "\n" + FormatRecordTable(records);
  return reply;
}

bool ParseRequest(const std::string& body, std::string& program, std::vector<Asked>& asked) {
  asked.clear();
  std::string document = body;
  while (!document.empty() && (document.back() == '\n' || document.back() == '\r')) document.pop_back();
  // XML_Parse takes the length as an int, so a longer document must be refused before the cast
  // below.
  if (document.size() > INT_MAX) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  RequestReading reading{{}, &asked};
  XML_SetUserData(parser, &reading);
  XML_SetElementHandler(parser, StartRequestElement, EndRequestElement);
  // The final 1 marks this as the last piece, which makes expat report an empty document or an
  // unclosed element as an error.
  const bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  program = reading.program;
  // Both checks are needed: expat judges only whether the XML is well formed, the callbacks
  // whether it is a version document with records.
  return parsed && reading.valid;
}

std::string FormatReply(const std::string& program, const std::vector<Record>& records) {
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version program=\"" + Escaped(program) + "\">";
  for (const Record& record : records) {
    document += "<record program=\"" + Escaped(record.program) + "\" component=\"" + Escaped(record.component) +
                "\">" + Escaped(record.text) + "</record>";
  }
  document += "</version>\n";
  return document;
}

void Install(Httpd::ScriptedServer& server, std::vector<Record> table) {
  // The table goes in as marked text, so the program's own table and a scripted one pass through
  // the same filler.
  Httpd::Reply fallback = RecordsReply(table);
  server.Fill(kPath, std::move(fallback), [](const Httpd::Request& request, Httpd::Reply& reply) {
    if (!IsRecordsBody(reply.body)) return;
    std::vector<Record> records;
    std::string program;
    std::vector<Asked> asked;
    // Skips the marker and its newline. A body of the marker alone has 8 bytes, so min gives 8 and
    // an empty table; substr from 9 would throw.
    const size_t tableStart = std::min(reply.body.size(), std::strlen(kRecordsMarker) + 1);
    if (!ParseRecordTable(reply.body.substr(tableStart), records) || !ParseRequest(request.body, program, asked)) {
      // A malformed table ends here as well as a malformed request. The body is cleared so that
      // the table's text is not sent to the client.
      reply.status = 400;
      reply.body.clear();
      return;
    }
    // Only the body and the content type change; the scripted status stays as it was set.
    reply.body = FormatReply(program, Answering(records, asked));
    reply.headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
  });
}

}  // namespace Standin::PatchService
