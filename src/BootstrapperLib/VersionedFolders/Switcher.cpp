// The search of the versioned folders: one walk of the entry point's
// folder, then, when nothing of the asked kinds qualified, a second walk
// that accepts every kind.
#include "BootstrapperLib/VersionedFolders/Switcher.h"

#include "BootstrapperLib/Paths.h"
#include "Numeric/Numeric.h"
#include "Tarnwick/File.h"
#include "Tarnwick/String.h"

// Finds the highest numbered folder beside an entry point that holds the wanted bundle.
// FindBestOption splits the path, compiles a name pattern and walks the folder with
// FindLatestAppVersion as callback, which records the best candidate in the shared Impl. The
// getters then read that record. The code unit width has to be defined before pcre2.h is included,
// since it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

namespace Bootstrapper {

struct Switcher::Impl {
  std::string folder;  // with its trailing separator
  std::string name;    // the entry point's name without extension
  int32_t flags = kRetail;
  int32_t bestVersion = -1;
  std::string bestPath;
  // Owned here and null until a search compiles it; pcre2_code_free accepts null.
  pcre2_code* pattern = nullptr;

  ~Impl() { pcre2_code_free(pattern); }

  static bool FindLatestAppVersion(const Tarnwick::File::ProcessDirParms& entry);
  int32_t KindOf(const char* entry) const;
  int32_t GetVersionFromDirectoryName(const char* entry) const;
};

int32_t Switcher::Impl::KindOf(const char* entry) const {
  const auto begins = [&](const std::string& prefix) {
    return Tarnwick::String::EqualI(entry, prefix.c_str(), prefix.size());
  };
  // The longer prefixes are tested first because "Agent.beta.1240" also begins with "Agent.".
  // Another middle word, as in "Agent.x.5", falls through to retail.
  if (begins(name + ".beta.")) return kBeta;
  if (begins(name + ".ptr.")) return kPublicTest;
  if (begins(name + ".")) return kRetail;
  return 0;
}

int32_t Switcher::Impl::GetVersionFromDirectoryName(const char* entry) const {
  if (!pattern) return -1;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
  if (!match) return -1;
  int32_t version = -1;
  // A result of 2 or more means group 1 was set, and entries 2 and 3 of the vector are its start
  // and end. For "Agent.beta.1240" they are 11 and 15.
  if (pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(entry), std::strlen(entry), 0, 0, match, nullptr) >= 2) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match);
    const std::string digits(entry + vector[2], vector[3] - vector[2]);
    version = Numeric::StringToInt(digits);  // 0 for no digits
  }
  pcre2_match_data_free(match);
  return version;
}

bool Switcher::Impl::FindLatestAppVersion(const Tarnwick::File::ProcessDirParms& entry) {
  Impl& self = *static_cast<Impl*>(entry.context);
  // Each path returns true to keep the walk going, since a higher build may still follow.
  if (!entry.isDirectory) return true;
  const int32_t kind = self.KindOf(entry.name);
  if (kind == 0 || !(self.flags & kind)) return true;
  const std::string bundle = JoinPaths(JoinPaths(entry.directory, entry.name), self.name + ".app");
  if (Tarnwick::File::Exists(bundle.c_str()) != Tarnwick::File::kIsDirectory) return true;
  const int32_t version = self.GetVersionFromDirectoryName(entry.name);
  // A name the pattern refuses reads as -1 and is dropped here. The entry point "Agent.app" is
  // one: it begins like a retail folder but does not end in digits.
  if (version >= 0 && version > self.bestVersion && bundle.size() < 1023) {
    self.bestVersion = version;
    self.bestPath = bundle;
  }
  return true;
}

Switcher::Switcher(int32_t flags) : m_impl(std::make_unique<Impl>()) { m_impl->flags = flags == 0 ? kRetail : flags; }

Switcher::~Switcher() = default;

void Switcher::FindBestOption(const char* path) {
  if (!path) return;
  Impl& impl = *m_impl;
  std::string name;
  SplitPaths(UniversalPath(path), impl.folder, name);
  // Cuts the last extension, so "Agent.app" searches for "Agent"; a name without a point is used
  // whole.
  const size_t point = name.rfind('.');
  impl.name = point == std::string::npos ? name : name.substr(0, point);
  // Clears the last result, or a higher build from an earlier search would beat this folder's
  // candidates.
  impl.bestVersion = -1;
  impl.bestPath.clear();

  const std::string text = "^" + impl.name + "\\.(?:\\w+\\.)?(\\d*)$";
  pcre2_code_free(impl.pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // A text that is too long or does not compile leaves the pattern null. Each version then reads
  // as -1 and the search finds nothing.
  impl.pattern = text.size() <= 2047 ? pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(),
                                                     PCRE2_CASELESS, &error, &offset, nullptr)
                                     : nullptr;

  Tarnwick::File::ProcessDirFast(impl.folder.c_str(), &impl, &Impl::FindLatestAppVersion, false);
  if (impl.bestVersion < 0) {
    impl.flags = kAll;
    Tarnwick::File::ProcessDirFast(impl.folder.c_str(), &impl, &Impl::FindLatestAppVersion, false);
  }
}

int32_t Switcher::GetVersion() const { return m_impl->bestVersion; }
std::string Switcher::GetPath() const { return m_impl->bestPath; }
bool Switcher::IsValid() const { return m_impl->bestVersion >= 0; }

}  // namespace Bootstrapper
