// Switcher — the newest of the versioned application folders beside an
// entry point.
//
// Some programs of the service are installed side by side in versioned
// folders next to a fixed entry point: beside the switcher bundle
// "Agent.app" stand Agent.1234 (retail), Agent.beta.1240 (beta) or
// Agent.ptr.1238 (public test), each holding its own "Agent.app". A search
// finds, among the folders of the kinds asked for, the one with the highest
// build number that holds the bundle; when no folder of those kinds
// qualifies it accepts any kind.
//
// The build number of a folder is read with "^<name>\.(?:\w+\.)?(\d*)$"
// (case-insensitive, the entry point's name inserted as it stands): its
// digits, 0 when there are none; a name that does not match is no
// candidate. Ties keep the folder found first, in the file system's order.
//
// One search at a time per object, on the calling thread; no state is kept
// beyond the last search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Bootstrapper {

class Switcher {
 public:
  enum SearchFlags : int32_t {
    kRetail = 1,      // name + "."
    kBeta = 2,        // name + ".beta."
    kPublicTest = 4,  // name + ".ptr."
    kAll = -1,
  };

  // Flags 0 count as kRetail.
  explicit Switcher(int32_t flags);
  ~Switcher();
  Switcher(const Switcher&) = delete;
  Switcher& operator=(const Switcher&) = delete;

  // Searches the folder of the entry point at the path; nothing for null.
  void FindBestOption(const char* path);
  // The best build found; -1 when none.
  int32_t GetVersion() const;
  // The best bundle's path; "" when none.
  std::string GetPath() const;
  bool IsValid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Bootstrapper
