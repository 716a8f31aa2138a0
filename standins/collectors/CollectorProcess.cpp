// Reading a collector's journal over its control interface.
#include "CollectorProcess.h"

#include <httplib.h>

#include <thread>

namespace Standin::Collectors {

std::string CollectorProcess::BIProgram() { return TW_BI_COLLECTOR_PROGRAM; }
std::string CollectorProcess::GAProgram() { return TW_GA_COLLECTOR_PROGRAM; }

std::string CollectorProcess::HostAndPort() const { return "127.0.0.1:" + std::to_string(Port()); }

std::vector<Record> CollectorProcess::Records(uint64_t from) const {
  std::vector<Record> records;
  if (Port() <= 0) return records;
  httplib::Client client("127.0.0.1", Port());
  auto result = client.Get(("/_collector/journal?from=" + std::to_string(from)).c_str());
  // ParseJournal can leave records behind when it fails, so they are cleared to make each failure
  // look the same: empty.
  if (!result || result->status != 200 || !ParseJournal(result->body, records)) records.clear();
  return records;
}

// Reads the whole journal every 5 milliseconds. A failed read counts as no records and is tried
// again until the limit. The journal is read at least once, even with a limit of zero.
std::vector<Record> CollectorProcess::WaitForRecords(size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<Record> records = Records();
    if (records.size() >= count || std::chrono::steady_clock::now() >= end) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace Standin::Collectors
