/*
 * Follows growing text files and prints a stamped line for whatever their tellers report. Sources
 * and pollers are registered first, without a lock, then one thread runs a turn over them about
 * every 50 ms. Stopping joins that thread before a last turn on the caller's thread, so turns
 * never overlap.
 */
#include "Account.h"

#include <cstdio>
#include <fstream>

namespace Road {

namespace {

// How often the follower looks for new lines: often enough that the
// account keeps up with the road as a reader watches it.
constexpr uint32_t kTurnMs = 50;

}  // namespace

Account::Account(FILE* out) : out_(out) {}

// Destroying a joinable thread would terminate the program; tellers may run once more here, so
// what they capture must still exist.
Account::~Account() { Stop(); }

void Account::Follow(const std::string& who, Locator file, Teller teller) {
  Source source;
  source.who = who;
  source.file = std::move(file);
  source.teller = std::move(teller);
  sources_.push_back(std::move(source));
}

void Account::Follow(const std::string& who, const std::string& file, Teller teller) {
  Follow(who, [file] { return file; }, std::move(teller));
}

void Account::Poll(Poller poller) { pollers_.push_back(std::move(poller)); }

void Account::Start() {
  thread_ = std::thread([this] {
    while (!stop_) {
      Turn();
      Tarnwick::Lock::EventWaitBlocking(kTurnMs, wake_.event);
    }
  });
}

void Account::Stop() {
  if (!thread_.joinable()) return;
  // Set before the event, so the woken loop sees it and ends.
  stop_ = true;
  Tarnwick::Lock::EventSet(wake_.event);
  thread_.join();
  Turn();
}

double Account::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

void Account::Tell(const std::string& who, const std::string& what) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%6.2fs] ", Elapsed());
  std::string line = stamp + who;
  // The stamp normally takes 10 characters, leaving 11 for `who`; a longer name shifts the text,
  // uncut.
  if (line.size() < 21) line.resize(21, ' ');
  line += " " + what + "\n";
  Tarnwick::Lock::ScopedMutex lock(printing_.mutex);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

void Account::Turn() {
  for (Source& source : sources_) Read(source);
  for (Poller& poller : pollers_) poller(*this);
}

void Account::Read(Source& source) {
  const std::string path = source.file();
  if (path.empty()) return;
  // A new path starts from byte 0, without the old file's unfinished line.
  if (path != source.path) {
    source.path = path;
    source.offset = 0;
    source.partial.clear();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(source.offset);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  source.offset += static_cast<long>(text.size());
  source.partial += text;
  size_t start = 0;
  for (size_t end; (end = source.partial.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string told = source.teller(source.partial.substr(start, end - start));
    if (!told.empty()) Tell(source.who, told);
  }
  // Keeps the unfinished tail: "ab\ncd" tells "ab" and leaves "cd" for a later turn.
  source.partial.erase(0, start);
}

}  // namespace Road
