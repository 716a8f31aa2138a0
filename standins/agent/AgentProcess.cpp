// Running the stand-in agent for a test: its folder, its process, its
// journal and requests to it.
#include "AgentProcess.h"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs an agent as a child process in a temporary folder of its own and watches it from outside,
// through its journal, its HTTP port and its local sockets. Start needs the bundle copy the
// constructor made; it spawns the program and waits for a "listening" line, from which Port later
// takes the port that Http connects to. The end of a process is seen by polling a pidfd, which
// allows a time-out, and waitpid then collects the status. Start sets pid_ and pidfd_, and
// WaitForExit clears them once the child is collected.
extern char** environ;

namespace Standin::Agent {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". The cast cuts
// fractions, so 0.9 ms left counts as 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}

// The descriptor stays tied to this one process, even if its number is given to another after it
// ends.
int PidFd(int pid) { return pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1; }

// Waits until the process behind the descriptor ends; true when it did.
bool WaitForPidFd(int pidfd, int timeoutMs) {
  if (pidfd < 0) return true;
  pollfd entry{pidfd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

// Copies a tree, linking files where the file system lets it (the bundle's
// program is large) and copying them otherwise.
bool CopyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::create_directories(fs::path(to).parent_path(), error);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
  if (!error) return true;
  // The second copy overwrites nothing and would stop at the first file the failed attempt left
  // behind, so the destination is cleared first.
  fs::remove_all(to, error);
  fs::copy(from, to, fs::copy_options::recursive, error);
  return !error;
}

// Whether the process runs a program from below the folder.
bool RunsFrom(int pid, const std::string& folder) {
  char target[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  const ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  // The slash is part of the comparison: with the folder /tmp/a, a program /tmp/ab/x does not
  // match.
  return std::strncmp(target, (folder + "/").c_str(), folder.size() + 1) == 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error result; otherwise SIGPIPE would end
    // the test process. A call may take only part of the bytes, hence the loop.
    const ssize_t wrote = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The deadline is a point in time, so a peer that sends byte by byte cannot stretch the wait. A
// connection closed before `size` bytes came is a failure.
bool ReadAll(int fd, char* into, size_t size, Clock::time_point deadline) {
  size_t done = 0;
  while (done < size) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, MillisecondsLeft(deadline)) <= 0) return false;
    const ssize_t got = recv(fd, into + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

AgentProcess::AgentProcess() {
  std::error_code error;
  std::string pattern = fs::temp_directory_path(error).string();
  if (pattern.empty()) pattern = "/tmp";
  pattern += "/tarnwick-agent-XXXXXX";
  if (!mkdtemp(pattern.data())) return;
  // Set before the steps that can still fail, so the destructor removes a folder that was only
  // half made. Without it, root_ stays empty and nothing is removed.
  root_ = pattern;
  // The agent's sockets need a folder closed to others.
  const bool made = mkdir((root_ + "/Apps").c_str(), 0755) == 0 && mkdir((root_ + "/Apps/Vantor").c_str(), 0755) == 0 &&
                    mkdir(AgentFolder().c_str(), 0700) == 0;
  ready_ = made && CopyTree(TW_AGENT_BUNDLE, BundlePath());
}

AgentProcess::~AgentProcess() {
  // Every agent and game session started from this folder, by whoever.
  std::set<int> pids;
  if (pid_ > 0) pids.insert(pid_);
  for (const Journal::Entry& entry : Journal()) {
    if (entry.pid > 0 && (entry.event == "listening" || entry.event == "launch")) pids.insert(static_cast<int>(entry.pid));
  }
  std::vector<int> ending;
  for (int pid : pids) {
    // The number in an old journal line may belong to another process by now, so only a program
    // from below root_ is signalled.
    if (!RunsFrom(pid, root_)) continue;
    const int pidfd = PidFd(pid);
    if (pidfd < 0) continue;
    kill(pid, SIGTERM);
    ending.push_back(pidfd);
  }
  // All were signalled before the first wait, so they shut down side by side. One still running
  // after ten seconds is killed through its descriptor.
  for (int pidfd : ending) {
    if (!WaitForPidFd(pidfd, 10'000)) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
  }
  // The own child has to be collected even if it ended long ago, or it stays a zombie. WaitForExit
  // sets pid_ to -1, so no child is collected twice.
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (root_.empty()) return;
  std::error_code error;
  // A folder without write or search permission cannot be emptied, so permissions are opened
  // first, each folder's before the iterator descends into it. Links are left out because chmod
  // would change their target. The loop is written out because a range-for would step with the
  // throwing increment.
  for (auto it = fs::recursive_directory_iterator(root_, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root_, error);
}

bool AgentProcess::SetScenario(const std::string& json) {
  std::ofstream out(ScenarioPath(), std::ios::binary | std::ios::trunc);
  out << json;
  // Flushing here brings a write error, such as a full disk, into the result.
  return static_cast<bool>(out.flush());
}

bool AgentProcess::Start(const std::vector<std::string>& arguments, int timeoutMs) {
  if (!ready_ || Running()) return false;
  // Start also requires the journal to have grown past this count, so an old "listening" line with
  // the same process number is not enough by itself.
  const size_t lines = Journal().size();
  const std::string program = BundlePath() + "/Contents/MacOS/Agent";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  // Kept even when the wait below fails, so Stop and the destructor still reach an agent that
  // never listened.
  pid_ = pid;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = PidFd(pid_);
  // An agent that ends before it listens (a scenario it refuses) ends the wait.
  return WaitForJournalEntry(
             JournalPath(), [&](const Journal::Entry& entry) { return entry.event == "listening" && entry.pid == pid_; },
             timeoutMs, pidfd_) &&
         Journal().size() > lines;
}

// With `sinceUs` 0 a line already in the journal counts, even from an agent that has since ended.
// To wait for a new start, pass a time taken just before it.
bool AgentProcess::WaitUntilListening(int64_t sinceUs, int timeoutMs) {
  return WaitForEntry([&](const Journal::Entry& entry) { return entry.event == "listening" && entry.timeUs >= sinceUs; },
                      timeoutMs);
}

bool AgentProcess::Running() const {
  if (pid_ <= 0) return false;
  // A pidfd becomes readable when its process ends, even before waitpid collects it, so a poll
  // that finds nothing means the agent still runs.
  pollfd entry{pidfd_, POLLIN, 0};
  return pidfd_ >= 0 && poll(&entry, 1, 0) == 0;
}

bool AgentProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  // After a time-out pid_ is still set, so Stop or WaitForExit can be called again.
  return WaitForExit(timeoutMs) >= 0;
}

int AgentProcess::WaitForExit(int timeoutMs) {
  if (pid_ <= 0 || !WaitForPidFd(pidfd_, timeoutMs)) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once collected, the number is free for reuse; keeping it would let a later Stop signal a
  // stranger.
  pid_ = -1;
  close(pidfd_);
  pidfd_ = -1;
  // A death by signal is told apart as the shell does it: SIGTERM, 15, gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AgentProcess::Port() const {
  int port = -1;
  for (const Journal::Entry& entry : Journal()) {
    if (entry.event != "listening") continue;
    const auto found = entry.other.find("port");
    // Later lines overwrite earlier ones, so the newest agent's port wins. Text that is no number
    // gives 0, which Http refuses.
    if (found != entry.other.end()) port = std::atoi(found->second.c_str());
  }
  return port;
}

std::string AgentProcess::Token() const {
  // Must ask without a token: with one, Http would call Token again without end.
  const TestAnswer status = Http("GET", "/agent", std::string(), false);
  if (!status.ok || status.status != 200) return std::string();
  // {"authorization": "..."} as the client's scanner reads it.
  const std::string key = "\"authorization\": \"";
  const size_t at = status.body.find(key);
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size();
  // For {"authorization": "abc"} the key starts at 1 and is 18 long, so `from` is 19, the closing
  // quote is at 22 and three characters are taken.
  return status.body.substr(from, status.body.find('"', from) - from);
}

std::vector<Journal::Entry> AgentProcess::Journal() const { return Journal::ReadEntries(JournalPath()); }

std::vector<Journal::Entry> AgentProcess::Requests(const std::string& path) const {
  std::vector<Journal::Entry> requests;
  for (Journal::Entry& entry : Journal()) {
    if (entry.event == "request" && (path.empty() || entry.path == path)) requests.push_back(std::move(entry));
  }
  return requests;
}

bool AgentProcess::WaitForEntry(const std::function<bool(const Journal::Entry&)>& accept, int timeoutMs) const {
  return WaitForJournalEntry(JournalPath(), accept, timeoutMs);
}

TestAnswer AgentProcess::Http(const std::string& verb, const std::string& path, const std::string& body, bool token,
                              const Journal::HeaderList& headers) const {
  TestAnswer answer;
  const int port = Port();
  if (port <= 0) return answer;
  httplib::Headers sent;
  bool ownAuthorization = false;
  for (const auto& [name, value] : headers) {
    sent.emplace(name, value);
    ownAuthorization = ownAuthorization || strcasecmp(name.c_str(), "Authorization") == 0;
  }
  // Fetching the token costs a GET /agent before the request itself. Header names ignore case, so
  // a caller's "authorization" also keeps it out.
  if (token && !ownAuthorization) sent.emplace("Authorization", Token());
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(20);
  httplib::Request request;
  request.method = verb;
  request.path = path;
  request.headers = sent;
  request.body = body;
  if (!body.empty()) request.set_header("Content-Type", "text/plain");
  const httplib::Result result = client.send(request);
  if (!result) return answer;
  // `ok` means only that an answer came; a 404 or 500 sets it too.
  answer.ok = true;
  answer.status = result->status;
  answer.body = result->body;
  return answer;
}

bool WaitForJournalEntry(const std::string& path, const std::function<bool(const Journal::Entry&)>& accept,
                         int timeoutMs, int pidfd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string folder = path.substr(0, path.rfind('/'));
  // The watch is set before the first look. The other way round, a line written between the two
  // would raise no event and be missed until the next one.
  if (watch >= 0) inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
  const auto seen = [&] {
    // Every look goes through the whole journal again, so `accept` meets the same entries
    // repeatedly and must not count its calls.
    for (const Journal::Entry& entry : Journal::ReadEntries(path)) {
      if (accept(entry)) return true;
    }
    return false;
  };
  bool found = seen();
  bool ended = false;
  while (!found && !ended && watch >= 0) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) break;
    pollfd entries[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(entries, pidfd >= 0 ? 2 : 1, left) <= 0) continue;
    char events[4096];
    // Empties the non-blocking queue, or the next poll would return at once. The events' content
    // does not matter, since the journal is read again.
    while (read(watch, events, sizeof events) > 0) {
    }
    // A process that ended writes nothing more: one last look decides.
    ended = pidfd >= 0 && entries[1].revents;
    found = seen();
  }
  if (watch >= 0) close(watch);
  return found;
}

std::string PipeMessage(const std::string& verb, const std::string& path, const Journal::HeaderList& headers,
                        const std::string& body) {
  // The NULs are added as characters; a "\0" literal would add nothing. GET on /agent without
  // headers or body gives 13 bytes, the last four being "t" and three NULs.
  std::string message = verb + '\0' + path + '\0';
  for (const auto& [name, value] : headers) message += name + ":" + value + "\n";
  message += '\0';
  message += body;
  message += '\0';
  return message;
}

bool PipeExchange(const std::string& name, const std::string& message, std::string& reply, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must fit together with its terminator, which is copied along with it.
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto length = static_cast<uint32_t>(message.size());
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            WriteAll(fd, std::string(reinterpret_cast<const char*>(&length), sizeof length) + message);
  uint32_t replyLength = 0;
  // The length is checked before memory is set aside for it: above 16 MiB (16,777,216 bytes) the
  // exchange fails and `reply` stays as it was.
  ok = ok && ReadAll(fd, reinterpret_cast<char*>(&replyLength), sizeof replyLength, deadline) &&
       replyLength <= (16u << 20);
  if (ok) {
    reply.assign(replyLength, '\0');
    ok = ReadAll(fd, reply.data(), replyLength, deadline);
  }
  close(fd);
  return ok;
}

std::optional<std::string> JsonAt(const std::string& json, const std::string& pointer) {
  rapidjson::Document parsed;
  parsed.Parse(json.data(), json.size());
  if (parsed.HasParseError()) return std::nullopt;
  const rapidjson::Value& document = parsed;
  const rapidjson::Value* value = rapidjson::Pointer(pointer.c_str()).Get(document);
  if (!value) return std::nullopt;
  // Strings come back without quotes, so the string "5" and the number 5 give the same text.
  if (value->IsString()) return std::string(value->GetString(), value->GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value->Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool CopyClientBundle(const std::string& path) { return CopyTree(TW_CLIENT_BUNDLE, path); }

}  // namespace Standin::Agent
