// The error reporter stand-in: the application the crash handler starts
// with a crash log. It reads nothing from the user and sends nothing; it
// appends one line to its journal per start, so tests see exactly how it
// was started:
//   uid=<real user id> report=<size of the file named first, -1 when it
//   cannot be read> argv=<arguments after the program, separated by tabs>
// Tabs, newlines, backslashes and other control bytes of an argument are
// written as "\t", "\n", "\\" and "\xNN".
//
// The journal is the file named by TARNWICK_REPORTER_JOURNAL, else
// "Tarnwick Error.journal" in the folder that holds the reporter's bundle.
// It is created 0644 and never written through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Escape(const char* text) {
  std::string out;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    switch (*c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (*c < 0x20 || *c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", *c);
          out += hex;
        } else {
          out += static_cast<char>(*c);
        }
    }
  }
  return out;
}

// Beside the bundle: <folder>/Tarnwick Error.app/Contents/MacOS/<program>.
std::string DefaultJournal() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  for (int up = 0; up < 4; ++up) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.erase(slash);
  }
  return (path.empty() ? std::string() : path) + "/Tarnwick Error.journal";
}

long long FileSize(const char* path) {
  struct stat status;
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return -1;
  const long long size = ::fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
  ::close(fd);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  const char* variable = std::getenv("TARNWICK_REPORTER_JOURNAL");
  const std::string journal = variable && *variable ? variable : DefaultJournal();
  if (journal.empty()) return 1;

  std::string line = "uid=" + std::to_string(::getuid());
  line += " report=" + std::to_string(FileSize(argc > 1 ? argv[1] : nullptr));
  line += " argv=";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    line += Escape(argv[i]);
  }
  line += '\n';

  const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? 0 : 1;
}
