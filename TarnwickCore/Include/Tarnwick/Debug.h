// Tarnwick::Debug — debugging services of the core library.
//
// Error stacks: a short chain of records, newest first, that says what went
// wrong and where. Each record carries a code, a category (who reported it)
// and a message, and the accumulated text of itself and every older record:
//   "[<depth>] err=<code> text=<message>\n" followed by the older text.
// A chain holds at most 16 records (a push whose depth reaches 16 drops the
// oldest) and a text of at most 4095 characters (the oldest lines are cut).
// The head of a chain keeps its address across pushes: a push moves the
// previous newest record into a new block behind the head and writes the new
// entry into the head, so a pointer to the chain stays valid.
//
// Records and their texts are heap blocks owned by the chain; a chain is
// freed whole with `FreeErrorStack`. Each thread's own chain lives in its
// file-error state (`Tarnwick::File::AddToLastErrorStack`, Tarnwick/File.h).
// Every operation accepts a null chain; nothing here locks or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tarnwick::Debug {

// Categories of the error stack: who reported the failure.
inline constexpr int32_t kCategoryFileLayer = 1;  // the base file layer and preallocation
inline constexpr int32_t kCategoryLockFiles = 2;  // the storage system's lock files
inline constexpr int32_t kCategoryArchive = 4;    // the archive engine
inline constexpr int32_t kCategoryStreaming = 20; // manifests, indirect downloads, streamed storage
inline constexpr int32_t kCategoryHTTP = 21;      // the streaming HTTP transport
inline constexpr int32_t kCategoryStorage = 22;   // partial files, disk space

inline constexpr int32_t kErrorStackMaxRecords = 16;
inline constexpr size_t kErrorStackTextSize = 4096;  // bytes, terminator included

struct ErrorStackRecord {
  // Called for matching records, newest first; its result is ignored except
  // by `FindFirstCategory`.
  using Callback = bool (*)(ErrorStackRecord* record, void* context);

  ErrorStackRecord* next;  // the next older record; null for the oldest
  int32_t depth;           // 0 for a chain's first push, then one more per push
  char* stackText;         // this record's line followed by the older text
  char* text;              // the message as pushed ("" for null)
  int32_t code;
  int32_t category;

  // `Debug::AddErrorToStack` on this chain.
  ErrorStackRecord* AddErrorToStack(int32_t code, const char* text, int32_t category);

  // Whether any record of the chain matches. The callback forms also call the
  // callback for every match; the vector forms append every match.
  static bool FindCategory(const ErrorStackRecord* stack, int32_t category);
  static bool FindCategory(ErrorStackRecord* stack, int32_t category, Callback callback, void* context);
  static bool FindCategory(ErrorStackRecord* stack, int32_t category, std::vector<ErrorStackRecord*>& found);
  static bool FindCode(const ErrorStackRecord* stack, int32_t code);
  static bool FindCode(ErrorStackRecord* stack, int32_t code, Callback callback, void* context);
  static bool FindCode(ErrorStackRecord* stack, int32_t code, std::vector<ErrorStackRecord*>& found);
  static bool FindCategoryCode(const ErrorStackRecord* stack, int32_t category, int32_t code);
  static bool FindCategoryCode(ErrorStackRecord* stack, int32_t category, int32_t code, Callback callback,
                               void* context);
  static bool FindCategoryCode(ErrorStackRecord* stack, int32_t category, int32_t code,
                               std::vector<ErrorStackRecord*>& found);

  // The newest record of the category for which the predicate (when given)
  // holds; null when there is none.
  static ErrorStackRecord* FindFirstCategory(ErrorStackRecord* stack, int32_t category, Callback predicate,
                                             void* data);
};

// Pushes a record onto the chain (null: starts one) and returns the chain's
// head: the same pointer when one was given, else the new record. Null when
// error stacks are disabled; the chain unchanged when the heap is exhausted.
ErrorStackRecord* AddErrorToStack(ErrorStackRecord* stack, int32_t code, const char* text, int32_t category);

// Frees every record of the chain with its texts.
void FreeErrorStack(ErrorStackRecord* stack);

// The chain's accumulated text; "" for null.
const char* ErrorStackAsText(const ErrorStackRecord* stack);

// Error stacks are enabled at start; disabled, no push makes a record.
void EnableErrorStack(bool enable);

// Appends the record to the `std::vector<ErrorStackRecord*>` given as context;
// true.
bool FindCallback(ErrorStackRecord* record, void* vector);

}  // namespace Tarnwick::Debug
