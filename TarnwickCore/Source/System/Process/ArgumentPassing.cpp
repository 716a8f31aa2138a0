// Handing arguments to a child that is launched without them.
//
// The parent keeps one dictionary for the process's life, from the child's
// bundle (canonical path) to its arguments as one newline-separated text,
// and writes it whole as a property list to its own hand-over file before
// each such launch. The child finds its parent's file by the parent's
// serial number, takes its own entry and deletes the file.
//
// The file lives in the user's private temporary folder (mode 0700) and is
// written as 0600, by a rename over the old one, so a reader never sees half
// a file. The child reads it only when it is a regular file of its own user,
// opened without following a link.
#include "System/Process/SystemProcess.h"

#include "Tarnwick/String.h"
#include "bundle/Bundle.h"
#include "propertylist/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#ifndef TARNWICK_REVERSE_DOMAIN_PREFIX
#define TARNWICK_REVERSE_DOMAIN_PREFIX "net.vantor"
#endif

namespace System_ArgumentPassing {

namespace {

namespace PropertyList = Platform::PropertyList;

int32_t OpenApplication(uint32_t /*version*/, uint32_t flags, const std::string& executable,
                        const std::vector<std::string>& arguments, std::shared_ptr<Platform::Launch::Child>& child) {
  return Platform::Launch::OpenApplication(executable, flags, arguments, child);
}

// The process's argument dictionary, made on first use.
struct Dictionary {
  Tarnwick::Lock::StdMutex mutex;
  PropertyList::Value entries TW_GUARDED_BY(mutex) = PropertyList::Value::Dictionary();
};
Dictionary& OurDictionary() {
  static Dictionary dictionary;
  return dictionary;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the text to the path through a private temporary file renamed over
// it.
bool WriteAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno != EINTR) {
      ok = false;
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Reads the hand-over file when it is this user's own regular file.
bool ReadOwnFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  text.clear();
  const bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                  static_cast<uint64_t>(status.st_size) <= PropertyList::kMaxFileSize &&
                  System_Process::ReadToEnd(fd, text, PropertyList::kMaxFileSize);
  ::close(fd);
  return ok;
}

}  // namespace

std::atomic<OpenApplicationFunction> LSOpenApplication_{&OpenApplication};

ProcessSerialNumber SerialNumberOf(int32_t pid) { return {0, static_cast<uint32_t>(pid)}; }

std::string PathForPSN(const ProcessSerialNumber& psn) {
  char folder[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetTempPath(folder, sizeof folder)) return "";
  const Tarnwick::String::QuickFormat<Tarnwick::Process::kPathSize + 64> path(
      "%s/" TARNWICK_REVERSE_DOMAIN_PREFIX ".core.arguments-%08X%08X.plist", folder, psn.highLongOfPSN,
      psn.lowLongOfPSN);
  return path.c_str();
}

std::string KeyForExecutable(const std::string& executable) {
  const std::string resolved = Canonical(executable);
  const std::string bundle = Platform::Bundle::BundlePathForExecutable(resolved);
  return Canonical(bundle.empty() ? Parent(resolved) : bundle);
}

bool HandOverArguments(const std::string& executable, const std::vector<Tarnwick::string>& arguments) {
  std::vector<std::string> pieces;
  Tarnwick::String::ConvertArgumentsToMutableArray(arguments, pieces);
  std::string text;
  for (const std::string& piece : pieces) {
    if (!text.empty()) text += '\n';
    text += piece;
  }
  const std::string path = PathForPSN(SerialNumberOf(static_cast<int32_t>(::getpid())));
  if (path.empty()) return false;
  Dictionary& dictionary = OurDictionary();
  Tarnwick::Lock::StdGuard guard(dictionary.mutex);
  // The child's old entry gives way to this launch's arguments.
  dictionary.entries.Set(KeyForExecutable(executable), PropertyList::Value::String(text));
  return WriteAtomically(path, PropertyList::Write(dictionary.entries));
}

Tarnwick::string GetExtraArguments() {
  const std::string path = PathForPSN(SerialNumberOf(static_cast<int32_t>(::getppid())));
  std::string text;
  if (path.empty() || !ReadOwnFile(path, text)) return {};
  ::unlink(path.c_str());
  PropertyList::Value dictionary;
  if (!PropertyList::Parse(text.data(), text.size(), dictionary)) return {};
  const std::string bundle = Platform::Bundle::MainBundlePath();
  for (const std::string& key : {bundle, Canonical(bundle)}) {
    if (const char* value = dictionary.FindString(key)) return value;
  }
  return {};
}

}  // namespace System_ArgumentPassing
