// Standin::PatchService — the stand-in of the patch service, on the scripted
// server of standins/httpd.
//
// Its path "/patch" answers the version library's query: a POST of a
// request document
//   <version program="RoI"><record program="VKSB" component="Mac" version="1" />...</version>
// is answered with those records of a record table that the request asks
// for (program and component as sent), in the table's order, duplicates and
// all:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <version program="RoI"><record program="VKSB" component="Mac">TEXT</record>...</version>
// TEXT is escaped for XML. A body that is no request document is answered
// 400.
//
// Record tables are text, one record per line: "PROGRAM COMPONENT TEXT",
// TEXT running to the end of the line (it may be empty or hold blanks).
// The program's table comes from "--records FILE". A test scripts "/patch"
// like any path of the server: a scripted reply whose body is a table led by
// the line "@records" (`RecordsReply`) is answered with the records of that
// table, its scripted status, delay, trickle and drops applied; any other
// scripted reply is answered as it stands, which is how a test sends status
// codes, bodies that are not XML, stalls and dropped connections. The last
// scripted reply stays (standins/httpd), and the program's own table
// answers while nothing is scripted. The server's journal holds every query
// as received.
//
//   tw_patchservice [--host ADDRESS] [--port N] [--port-file PATH] [--records FILE]
//
// Failure: the parsers return false on malformed text.
#pragma once

#include "Httpd.h"

#include <string>
#include <utility>
#include <vector>

namespace Standin::PatchService {

// The path of the query.
inline constexpr const char* kPath = "/patch";
// The first line of a scripted body that is a record table.
inline constexpr const char* kRecordsMarker = "@records";

struct Record {
  std::string program;
  std::string component;
  std::string text;
};

std::string FormatRecordTable(const std::vector<Record>& records);
bool ParseRecordTable(const std::string& text, std::vector<Record>& records);

// A scripted reply answered with the records of the table that the request
// asks for; its faults may be set on it afterwards.
Httpd::Reply RecordsReply(const std::vector<Record>& records);

// One record of a request: program and component.
using Asked = std::pair<std::string, std::string>;
// Reads a request document (a trailing line break allowed): its program and
// the records it asks for, in order.
bool ParseRequest(const std::string& body, std::string& program, std::vector<Asked>& asked);
// The reply document for the request's program and the records.
std::string FormatReply(const std::string& program, const std::vector<Record>& records);

// Makes the server answer "/patch" as described above, with `table` while
// nothing is scripted.
void Install(Httpd::ScriptedServer& server, std::vector<Record> table);

// The path of the program of this build (in tw_patchservice_control, which
// has the program built first).
std::string DefaultProgram();

}  // namespace Standin::PatchService
