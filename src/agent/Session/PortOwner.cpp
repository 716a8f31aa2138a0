/*
 * Ties a port to a process through /proc: the kernel's TCP tables give the inodes of the sockets
 * listening on the port, and the process's descriptor links are then searched for one of them.
 * Whatever cannot be opened or read counts as no match, so the answer is true only on positive
 * evidence.
 */
#include "Session/PortOwner.h"

#include <cstdio>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent::detail {
namespace {

constexpr unsigned kListenState = 0x0A;

// The inodes of the sockets listening on the port in one of the kernel's
// TCP tables ("/proc/net/tcp", "/proc/net/tcp6").
void AddListeningInodes(const char* table, int port, std::set<unsigned long>& inodes) {
  FILE* file = std::fopen(table, "re");
  if (!file) return;
  char line[512];
  std::fgets(line, sizeof line, file);  // the heading
  while (std::fgets(line, sizeof line, file)) {
    unsigned localPort = 0;
    unsigned state = 0;
    unsigned long inode = 0;
    // The table writes ports in hexadecimal, so 1119 appears as 045F and is read with %x. Skipped
    // fields are not counted, hence the 3.
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localPort,
                    &state, &inode) == 3 &&
        static_cast<int>(localPort) == port && state == kListenState && inode != 0) {
      inodes.insert(inode);
    }
  }
  std::fclose(file);
}

bool BelongsToUser(int pid) {
  struct stat info;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == geteuid();
}

bool HoldsOneOf(int pid, const std::set<unsigned long>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (!descriptors) return false;
  bool holds = false;
  while (dirent* entry = readdir(descriptors)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminator, so one byte is kept free for it. Entries that are not links,
    // such as "." and "..", fail here and are passed over.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
      holds = true;
      break;
    }
  }
  closedir(descriptors);
  return holds;
}

}  // namespace

bool ProcessOwnsListeningPort(int pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535 || !BelongsToUser(pid)) return false;
  std::set<unsigned long> inodes;
  AddListeningInodes("/proc/net/tcp", port, inodes);
  // An IPv6 socket is listed only in the second table, so both are gathered before the search.
  AddListeningInodes("/proc/net/tcp6", port, inodes);
  return !inodes.empty() && HoldsOneOf(pid, inodes);
}

}  // namespace Agent::detail
