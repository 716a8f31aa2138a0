// Running crash_probe as a child: a bundle of its own in a temporary folder
// (CrashProbe.app with the probe as its executable and the reporter
// stand-in inside Contents/MacOS), its output, its end, the reports it left
// in "Errors" and the reporter's journal.
//
// Every wait is bounded: a probe that does not end within the limit is
// killed and reported as such. The test process adopts what a probe leaves
// running (it is a child subreaper), so once the probe has ended, the
// reporter it started (or did not start) is settled by reaping those
// orphans, without waiting on the clock.
#pragma once

#include "Support/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace CrashTests {

inline constexpr int kProbeTimeoutSeconds = 60;

struct ProbeResult {
  bool ended = false;  // false: killed at the time limit
  int exitCode = -1;   // when it exited
  int signal = 0;      // when a signal ended it
  std::string output;  // standard output
  std::string errors;  // standard error
};

class ProbeBundle {
 public:
  // `withReporter`: the reporter stand-in is placed in the bundle.
  explicit ProbeBundle(bool withReporter = true) {
    namespace fs = std::filesystem;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    m_bundle = m_folder / "CrashProbe.app";
    fs::create_directories(m_bundle + "/Contents/MacOS");
    fs::copy_file(CRASH_PROBE, executable());
    TestSupport::WriteFile(m_bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "\t<key>CFBundleExecutable</key>\n\t<string>CrashProbe</string>\n"
                           "\t<key>CFBundleIdentifier</key>\n\t<string>net.vantor.CrashProbe</string>\n"
                           "\t<key>CFBundleVersion</key>\n\t<string>7.0.1.5000</string>\n</dict>\n</plist>\n");
    if (withReporter) fs::copy(REPORTER_BUNDLE, reporterBundle(), fs::copy_options::recursive);
    fs::create_directories(m_folder / "config");
    setEnvironment("XDG_CONFIG_HOME", m_folder / "config");
    setEnvironment("TARNWICK_REPORTER_JOURNAL", journalPath());
  }
  ProbeBundle(const ProbeBundle&) = delete;
  ProbeBundle& operator=(const ProbeBundle&) = delete;

  const std::string& folder() const { return m_folder.path(); }
  const std::string& bundle() const { return m_bundle; }
  std::string executable() const { return m_bundle + "/Contents/MacOS/CrashProbe"; }
  std::string reporterBundle() const { return m_bundle + "/Contents/MacOS/Tarnwick Error.app"; }
  std::string errorsFolder() const { return m_folder / "Errors"; }
  std::string journalPath() const { return m_folder / "reporter.journal"; }
  void setEnvironment(const std::string& name, const std::string& value) { m_environment[name] = value; }

  // Writes the probe's user defaults (its preferences property list).
  void setDefault(const std::string& key, bool value) {
    std::filesystem::create_directories(m_folder / "config/Preferences");
    TestSupport::WriteFile(m_folder / "config/Preferences/net.vantor.CrashProbe.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>" +
                               key + "</key>\n\t" + (value ? "<true/>" : "<false/>") + "\n</dict>\n</plist>\n");
  }

  // Starts the probe; the caller waits for it with `Wait`. With `traced`
  // this process is its tracer (a debugger's place), passing every signal
  // on.
  bool Start(const std::vector<std::string>& arguments, bool traced = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      if (!m_environment.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : m_environment) environment.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(executable().c_str())};
    const std::string program = executable();
    argv[0] = const_cast<char*>(program.c_str());
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(126);
    }
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
    return m_pid > 0;
  }

  // Reads output until the line appears; false when it does not within the
  // limit (or the probe ended first).
  bool WaitForLine(const std::string& line, int seconds = kProbeTimeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m_result.output.find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !Pump(100)) return false;
    }
    return true;
  }

  void Signal(int signal) { ::kill(m_pid, signal); }

  // Collects the output until the probe ends, killing it at the limit.
  ProbeResult Wait(int seconds = kProbeTimeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      Pump(10);
      const pid_t reaped = ::waitpid(m_pid, &status, WNOHANG);
      if (reaped == m_pid && WIFSTOPPED(status)) {
        // A traced probe stopped: let it go on with its signal.
        const int signal = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, m_pid, nullptr,
                 reinterpret_cast<void*>(static_cast<intptr_t>(signal == SIGTRAP ? 0 : signal)));
        continue;
      }
      if (reaped == m_pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_result.ended = false;
        Close();
        return m_result;
      }
    }
    m_result.ended = true;
    if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_result.signal = WTERMSIG(status);
    // What is left in the pipes, within the limit: a reporter the probe
    // started may hold them a moment longer.
    while (Pump(10) && std::chrono::steady_clock::now() < deadline) {
    }
    Close();
    return m_result;
  }

  ProbeResult Run(const std::vector<std::string>& arguments, int seconds = kProbeTimeoutSeconds, bool traced = false) {
    if (!Start(arguments, traced)) return {};
    return Wait(seconds);
  }

  // Waits for every process the probe left behind (a reporter, a
  // demangler), which this process has adopted; false when some did not end
  // within the limit.
  bool ReapOrphans(int seconds = kProbeTimeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0) return true;  // no children left
      if (reaped == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(1000);
      }
    }
  }

  // The files in "Errors" (names only).
  std::vector<std::string> Reports() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(errorsFolder(), ignored))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::string Report(const std::string& name) const { return TestSupport::ReadFile(errorsFolder() + "/" + name); }
  // The journal's lines.
  std::vector<std::string> Journal() const { return TestSupport::Lines(TestSupport::ReadFile(journalPath())); }

  ~ProbeBundle() {
    if (m_pid > 0 && !m_result.ended) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    Close();
    // The journal of a reporter started from the probe comes in its own time.
  }

 private:
  // Reads what is there within the wait; false once both pipes are closed.
  bool Pump(int milliseconds) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_out < 0 && m_err < 0) return false;
    if (::poll(fds, 2, milliseconds) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? m_result.output : m_result.errors).append(chunk, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? m_out : m_err) = -1;
      }
    }
    return m_out >= 0 || m_err >= 0;
  }

  void Close() {
    if (m_out >= 0) ::close(m_out);
    if (m_err >= 0) ::close(m_err);
    m_out = m_err = -1;
  }

  TestSupport::TempDir m_folder;
  std::string m_bundle;
  std::map<std::string, std::string> m_environment;
  pid_t m_pid = -1;
  int m_out = -1;
  int m_err = -1;
  ProbeResult m_result;
};

// The journal's line of one reporter start split into its fields.
struct JournalEntry {
  std::string uid;
  long long reportSize = -1;
  std::vector<std::string> arguments;
};

inline JournalEntry ParseJournalLine(const std::string& line) {
  JournalEntry entry;
  const size_t uid = line.find("uid=");
  const size_t report = line.find(" report=");
  const size_t argv = line.find(" argv=");
  if (uid != 0 || report == std::string::npos || argv == std::string::npos) return entry;
  entry.uid = line.substr(4, report - 4);
  entry.reportSize = std::stoll(line.substr(report + 8, argv - report - 8));
  std::string rest = line.substr(argv + 6);
  size_t at = 0;
  for (;;) {
    const size_t tab = rest.find('\t', at);
    entry.arguments.push_back(rest.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return entry;
}

}  // namespace CrashTests
