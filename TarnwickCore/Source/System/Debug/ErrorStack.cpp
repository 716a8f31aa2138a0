// Error stacks: pushing, trimming, freeing and searching chains of records.
//
// A push formats the new line in front of the previous newest text into a
// buffer bounded by the text limit (on the stack up to 2048 bytes, else on
// the heap), makes a record with heap copies of the message and the text,
// and swaps it with the head so that the head's address never changes.
#include "Tarnwick/Debug.h"

#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Tarnwick::Debug {
namespace {

constexpr size_t kStackBufferSize = 2048;
// Room for "[depth] err=code text=" and the newline beside the two texts.
constexpr size_t kLineOverhead = 101;

std::atomic<bool> g_ErrorStackEnabled{true};

void FreeRecord(ErrorStackRecord* record) {
  Memory::Free(record->stackText);
  Memory::Free(record->text);
  Memory::Free(record);
}

// A new unlinked record, or null when the heap is exhausted.
ErrorStackRecord* MakeRecord(int32_t depth, int32_t code, const char* text, int32_t category,
                             const char* previous) {
  const size_t size = std::min(String::Length(text) + String::Length(previous) + kLineOverhead, kErrorStackTextSize);
  char onStack[kStackBufferSize];
  char* line = size <= kStackBufferSize ? onStack : static_cast<char*>(Memory::Allocate(size));
  if (!line) return nullptr;
  String::Format(line, size, "[%d] err=%d text=%s\n%s", depth, code, text, previous);

  auto* record = static_cast<ErrorStackRecord*>(Memory::Allocate(sizeof(ErrorStackRecord), Memory::kZeroFill));
  if (record) {
    record->depth = depth;
    record->code = code;
    record->category = category;
    record->text = String::Duplicate(text);
    record->stackText = String::Duplicate(line);
    if (!record->text || !record->stackText) {
      FreeRecord(record);
      record = nullptr;
    }
  }
  if (line != onStack) Memory::Free(line);
  return record;
}

// Drops the oldest record of a chain whose newest depth has reached the limit.
void DropOldest(ErrorStackRecord* head) {
  ErrorStackRecord* before = head;
  if (!before->next) return;
  while (before->next->next) before = before->next;
  FreeRecord(before->next);
  before->next = nullptr;
}

template <class Match>
bool FindEach(ErrorStackRecord* stack, Match match, ErrorStackRecord::Callback callback, void* context) {
  bool found = false;
  for (ErrorStackRecord* record = stack; record; record = record->next) {
    if (!match(*record)) continue;
    found = true;
    if (callback) callback(record, context);
  }
  return found;
}

auto WithCategory(int32_t category) {
  return [category](const ErrorStackRecord& r) { return r.category == category; };
}
auto WithCode(int32_t code) {
  return [code](const ErrorStackRecord& r) { return r.code == code; };
}
auto WithCategoryCode(int32_t category, int32_t code) {
  return [category, code](const ErrorStackRecord& r) { return r.category == category && r.code == code; };
}

// The plain forms only read the chain.
ErrorStackRecord* Mutable(const ErrorStackRecord* stack) { return const_cast<ErrorStackRecord*>(stack); }

}  // namespace

ErrorStackRecord* AddErrorToStack(ErrorStackRecord* stack, int32_t code, const char* text, int32_t category) {
  if (!g_ErrorStackEnabled.load(std::memory_order_relaxed)) return nullptr;
  if (!text) text = "";
  const int32_t depth = stack ? stack->depth + 1 : 0;
  ErrorStackRecord* record = MakeRecord(depth, code, text, category, stack ? stack->stackText : "");
  if (!record) return stack;
  if (!stack) return record;

  // The new entry takes the head's place; the previous newest moves behind it.
  std::swap(*stack, *record);
  stack->next = record;
  if (stack->depth >= kErrorStackMaxRecords) DropOldest(stack);
  return stack;
}

ErrorStackRecord* ErrorStackRecord::AddErrorToStack(int32_t code, const char* text, int32_t category) {
  return Debug::AddErrorToStack(this, code, text, category);
}

void FreeErrorStack(ErrorStackRecord* stack) {
  while (stack) {
    ErrorStackRecord* older = stack->next;
    FreeRecord(stack);
    stack = older;
  }
}

const char* ErrorStackAsText(const ErrorStackRecord* stack) { return stack ? stack->stackText : ""; }

void EnableErrorStack(bool enable) { g_ErrorStackEnabled.store(enable, std::memory_order_relaxed); }

bool FindCallback(ErrorStackRecord* record, void* vector) {
  static_cast<std::vector<ErrorStackRecord*>*>(vector)->push_back(record);
  return true;
}

bool ErrorStackRecord::FindCategory(const ErrorStackRecord* stack, int32_t category) {
  return FindEach(Mutable(stack), WithCategory(category), nullptr, nullptr);
}
bool ErrorStackRecord::FindCategory(ErrorStackRecord* stack, int32_t category, Callback callback, void* context) {
  return FindEach(stack, WithCategory(category), callback, context);
}
bool ErrorStackRecord::FindCategory(ErrorStackRecord* stack, int32_t category, std::vector<ErrorStackRecord*>& found) {
  return FindEach(stack, WithCategory(category), &FindCallback, &found);
}

bool ErrorStackRecord::FindCode(const ErrorStackRecord* stack, int32_t code) {
  return FindEach(Mutable(stack), WithCode(code), nullptr, nullptr);
}
bool ErrorStackRecord::FindCode(ErrorStackRecord* stack, int32_t code, Callback callback, void* context) {
  return FindEach(stack, WithCode(code), callback, context);
}
bool ErrorStackRecord::FindCode(ErrorStackRecord* stack, int32_t code, std::vector<ErrorStackRecord*>& found) {
  return FindEach(stack, WithCode(code), &FindCallback, &found);
}

bool ErrorStackRecord::FindCategoryCode(const ErrorStackRecord* stack, int32_t category, int32_t code) {
  return FindEach(Mutable(stack), WithCategoryCode(category, code), nullptr, nullptr);
}
bool ErrorStackRecord::FindCategoryCode(ErrorStackRecord* stack, int32_t category, int32_t code, Callback callback,
                                        void* context) {
  return FindEach(stack, WithCategoryCode(category, code), callback, context);
}
bool ErrorStackRecord::FindCategoryCode(ErrorStackRecord* stack, int32_t category, int32_t code,
                                        std::vector<ErrorStackRecord*>& found) {
  return FindEach(stack, WithCategoryCode(category, code), &FindCallback, &found);
}

ErrorStackRecord* ErrorStackRecord::FindFirstCategory(ErrorStackRecord* stack, int32_t category, Callback predicate,
                                                      void* data) {
  for (ErrorStackRecord* record = stack; record; record = record->next) {
    if (record->category == category && (!predicate || predicate(record, data))) return record;
  }
  return nullptr;
}

}  // namespace Tarnwick::Debug
