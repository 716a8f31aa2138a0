// System_URL::Downloader — the download thread of the process and the
// process-wide curl state.
//
// `Get` makes, exactly once however many threads arrive together, curl's
// global state, the shared cookie store and the download thread, which is
// never ended. The thread owns a curl multi handle and runs every
// non-blocking transfer on it; `Submit` hands a transfer over through a
// locked queue and wakes the thread, so transfers are only ever added to the
// multi handle from the thread itself (also when a callback starts a new
// download from inside a notification).
//
// At most `kConnectionsPerHost` transfers to one origin run at a time (the
// rest wait their turn in order), as with the platform's loading service;
// a waiting transfer's idle limit starts only when it runs.
#pragma once

#include "Packages/URL/Transfer.h"

#include <memory>

namespace System_URL {

inline constexpr int kConnectionsPerHost = 6;

class Downloader {
 public:
  // The process's downloader, made on first use.
  static Downloader& Get();

  // Takes the transfer (prepared, or not HTTP) and runs it on the download
  // thread. Always succeeds.
  void Submit(std::unique_ptr<Transfer> transfer);

 private:
  struct State;
  explicit Downloader(State* state) : state_(state) {}
  State* state_;
};

}  // namespace System_URL
