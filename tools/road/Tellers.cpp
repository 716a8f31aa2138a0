/*
 * Turns raw journal and log lines into short lines for the account, returning "" for a line not
 * worth telling. Each function builds a closure that takes one line per call, in file order. The
 * installer log, agent and client tellers judge each line as it comes, though the agent's also
 * remembers the last request told. The collector's teller gathers lines until a record is
 * complete. What a closure remembers sits behind a shared pointer, so copies of one teller share
 * it, while each call of a factory starts afresh.
 */
#include "Tellers.h"

#include "CollectorJournal.h"
#include "Journal.h"

#include <cctype>
#include <memory>

namespace Road {

namespace {

namespace Journal = Standin::Journal;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A query parameter's value with its %XX escapes decoded.
std::string Decoded(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // An escape counts only with two hex digits after it, which also keeps std::stoi from
    // throwing. "%2Fhome" gives "/home", while a cut-off "%2" or a "%zz" passes through as it
    // stands.
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(uint8_t(value[i + 1])) &&
        std::isxdigit(uint8_t(value[i + 2]))) {
      text += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += value[i] == '+' ? ' ' : value[i];
    }
  }
  return text;
}

}  // namespace

Account::Teller InstallerLogTeller() {
  return [](const std::string& line) -> std::string {
    // "YYYY/MM/DD hh:mm:ss.mmm - message"; the other lines continue a
    // message of several lines (a reply's body).
    const size_t dash = line.find(" - ");
    // The stamp "YYYY/MM/DD hh:mm:ss.mmm" is 23 characters long, so the first " - " of a line that
    // begins a message is at 23. A continuation line without one gives npos and is dropped by the
    // same test.
    if (dash != 23) return "";
    const std::string message = line.substr(dash + 3);
    for (const char* detail : {"Create Directory", "Extract File", "Post Data", "Response", "URL:", "Ignoring",
                               "Session hash", "Deleting old log", "Resume logging", "\t"}) {
      if (StartsWith(message, detail)) return "";
    }
    // The prefix is 20 characters long, so "Bootstrapper Stage: Install" is told as "stage
    // Install".
    if (StartsWith(message, "Bootstrapper Stage: ")) return "stage " + message.substr(20);
    return message;
  };
}

Account::Teller AgentJournalTeller() {
  auto lastRequest = std::make_shared<std::string>();
  return [lastRequest](const std::string& line) -> std::string {
    Journal::Entry entry;
    if (!Journal::ParseEntry(line, entry)) return "";
    const auto other = [&](const char* name) {
      const auto found = entry.other.find(name);
      return found == entry.other.end() ? std::string() : found->second;
    };
    if (entry.event == "start") return "started (pid " + std::to_string(entry.pid) + ")";
    if (entry.event == "listening") return "listening on 127.0.0.1:" + other("port");
    if (entry.event == "stop") return "stopped (" + other("reason") + ")";
    if (entry.event == "operation") {
      const std::string& uid = entry.uid;
      return other("kind") + (uid.empty() ? "" : " " + uid) + ": " + other("state") +
             (other("code").empty() ? "" : " (code " + other("code") + ")");
    }
    if (entry.event == "launch") {
      return "launch of " + entry.uid + (entry.pid > 0 ? " (pid " + std::to_string(entry.pid) + ")" : " failed");
    }
    if (entry.event == "session_end") return "session of " + entry.uid + " ended (" + other("status") + ")";
    if (entry.event == "shortcut") return "shortcut \"" + other("title") + "\"";
    if (entry.event == "request") {
      std::string request = entry.verb + " " + entry.path;
      if (entry.status != 200) request += " -> " + std::to_string(entry.status);
      // Compared with the last request told, not with all earlier ones: A, A, B, A is told as A,
      // B, A. Other events in between do not reset it, and a changed status makes the text differ,
      // so it is told again.
      if (request == *lastRequest) return "";
      *lastRequest = request;
      return request;
    }
    return entry.event;
  };
}

Account::Teller ClientJournalTeller() {
  return [](const std::string& line) -> std::string {
    Journal::Entry entry;
    if (!Journal::ParseEntry(line, entry)) return "";
    if (entry.event == "start") return "started: Vantor " + Joined(entry.arguments);
    if (entry.event == "quit") {
      const auto reason = entry.other.find("reason");
      return "quit (" + (reason == entry.other.end() ? std::string("?") : reason->second) + ")";
    }
    return entry.event;
  };
}

Account::Teller CollectorTeller() {
  auto pending = std::make_shared<std::string>();
  return [pending](const std::string& line) -> std::string {
    *pending += line + "\n";
    // A record spans several lines and closes with a line that is exactly "end"; until then the
    // text is only gathered.
    if (line != "end") return "";
    std::vector<Standin::Collectors::Record> records;
    const bool parsed = Standin::Collectors::ParseJournal(*pending, records);
    // Cleared before the result is looked at, so a record that does not parse cannot spoil the
    // next one.
    pending->clear();
    if (!parsed || records.empty()) return "";
    const Standin::Collectors::Record& record = records.front();
    // A message type marks a BI record; without one the record is taken as a web-analytics hit.
    if (!record.messageType.empty()) {
      std::string told = record.messageType;
      for (const char* field : {"step", "error_code"}) {
        if (record.HasField(field)) told += std::string(" ") + field + "=" + record.Field(field);
      }
      return told;
    }
    // A web-analytics hit: the page it counts, and an event's own fields.
    std::string told = "page " + Decoded(record.Param("utmp"));
    if (record.Param("utmt") == "event") told += " event " + Decoded(record.Param("utme"));
    return told;
  };
}

}  // namespace Road
