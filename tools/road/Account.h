// Road::Account — the road told as it runs, from the files the installer
// and the stand-ins write: one short line per step worth telling, stamped
// with the seconds since the road began.
//
// Sources are followed by one thread: each turn reads what was appended to
// every followed file since the last turn and hands each complete new line
// to the source's teller, which returns the account's line for it (or ""
// when the line tells nothing worth a line). A file that does not exist yet
// is looked for again every turn, so sources may be named before the
// programs that write them start. `Stop` reads what is left, then ends the
// thread; lines come out in the order of the turns, each source's in its
// own order.
//
// Lines are printed whole under a lock, from the follower and from `Tell`;
// the sources belong to the follower once it runs.
#pragma once

#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Road {

class Account {
 public:
  // A source's teller: the account line of one complete line of its file.
  using Teller = std::function<std::string(const std::string& line)>;
  // The file of a source, which may change (the installer's newest log);
  // "" while there is none.
  using Locator = std::function<std::string()>;
  // Called once per turn, for sources that are not files (a folder whose
  // new entries tell something).
  using Poller = std::function<void(Account&)>;

  explicit Account(FILE* out = stdout);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Before `Start` only.
  void Follow(const std::string& who, Locator file, Teller teller);
  void Follow(const std::string& who, const std::string& file, Teller teller);
  void Poll(Poller poller);

  void Start();
  // Reads what is left of every source, then ends the thread.
  void Stop();

  // Prints one account line at once: "[  1.25s] who      what".
  void Tell(const std::string& who, const std::string& what) TW_EXCLUDES(printing_.mutex);
  // Seconds since the account was made.
  double Elapsed() const;

 private:
  struct Source {
    std::string who;
    Locator file;
    Teller teller;
    std::string path;   // the file being read
    long offset = 0;    // bytes of it already read
    std::string partial;
  };
  void Turn();
  void Read(Source& source);

  FILE* out_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::vector<Source> sources_;
  std::vector<Poller> pollers_;
  Tarnwick::Lock::RMutex printing_;
  // Signalled by `Stop`; the follower's turns wait on it.
  Tarnwick::Lock::REvent wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace Road
