// Checks that must run as an ordinary user: the access tests and the
// permission repair mean nothing for root, who may do anything. A child
// becomes "nobody" (without groups) when the test runs as root, and stays
// the test's own user otherwise; the tree it works on is handed to that
// user first.
#pragma once

#include "Support/Forked.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace InstallerFixture {

constexpr uid_t kNobody = 65534;

inline uid_t NormalUid() { return geteuid() == 0 ? kNobody : geteuid(); }
inline gid_t NormalGid() { return geteuid() == 0 ? kNobody : getegid(); }

// Runs `body` (returning int) in a child as the ordinary user; its exit
// code, 100 when the child could not become that user, -1 when it did not
// end normally.
template <class Body>
int RunAsNormalUser(Body body) {
  return TestSupport::RunForked([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) return 100;
    return body();
  });
}

// Gives the tree (links themselves, never their targets) to the ordinary
// user, and lets everyone pass through the folder that holds it.
inline bool HandToNormalUser(const std::string& tree) {
  chmod(std::filesystem::path(tree).parent_path().c_str(), 0755);
  if (lchown(tree.c_str(), NormalUid(), NormalGid()) != 0) return false;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (lchown(it->path().c_str(), NormalUid(), NormalGid()) != 0) return false;
  }
  return !error;
}

}  // namespace InstallerFixture
