// The calling thread's error records, for the suites that check what a
// failure said: cleared before the step, then read newest first.
#pragma once

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"

#include <string>
#include <vector>

namespace StreamingTest {

struct Record {
  int32_t code;
  int32_t category;
  std::string text;
};

inline void ClearRecords() { Tarnwick::File::SetLastErrorStack(nullptr); }

// Newest first.
inline std::vector<Record> Records() {
  std::vector<Record> records;
  for (const Tarnwick::Debug::ErrorStackRecord* record = Tarnwick::File::GetLastErrorStack(); record;
       record = record->next) {
    records.push_back({record->code, record->category, record->text});
  }
  return records;
}

// The texts of the records of a category, oldest first.
inline std::vector<std::string> TextsOf(int32_t category) {
  std::vector<std::string> texts;
  const std::vector<Record> all = Records();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->category == category) texts.push_back(it->text);
  }
  return texts;
}

inline bool HasText(const std::string& text) {
  for (const Record& record : Records()) {
    if (record.text == text) return true;
  }
  return false;
}

}  // namespace StreamingTest
