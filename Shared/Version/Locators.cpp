// Locators: the three ways to a location, and the dispatch to the readers.
#include "Version/Locators.h"

#include "SRegCompat/SRegCompat.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Process.h"

namespace Version {

// ---- RegistryKey ----------------------------------------------------------------

RegistryKey::RegistryKey(int32_t hive, const Tarnwick::string& key, const Tarnwick::string& valueName)
    : m_hive(hive), m_valueName(valueName) {
  SetKey(key.c_str());
}

void RegistryKey::SetKey(const char* key) {
  // A null key becomes an empty one, which Valid refuses.
  m_key = key ? key : "";
  for (char& c : m_key) {
    if (c == '/') c = '\\';
  }
}

bool RegistryKey::Valid() const {
  // Wider than what ReadPath can serve: hives 0, 3 and 4 pass here, yet only 1 and 2 have a store
  // to read.
  return m_hive >= 0 && m_hive <= kHiveLast && !m_key.empty() && !m_valueName.empty();
}

bool RegistryKey::ReadPath(Tarnwick::string& out) const {
  out.clear();
  uint32_t flags;
  if (m_hive == kHiveCurrentUser) {
    flags = kSRegFlagCurrentUser;
  } else if (m_hive == kHiveLocalMachine) {
    flags = kSRegFlagLocalMachine;
  } else {
    return false;
  }
  char path[Tarnwick::File::kPathBufferSize + 1];
  if (!SRegLoadPath(m_key.c_str(), m_valueName.c_str(), flags, path, sizeof path)) return false;
  out = path;
  return true;
}

// ---- ComponentLocator -------------------------------------------------------------

const ComponentLocator ComponentLocator::k_invalid;

bool ComponentLocator::GetLocation(Tarnwick::string& /*out*/) const { return false; }

// Each derived kind overrides this to copy its own type. Without the override only the base part
// would be copied, and its GetLocation finds nothing.
std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const { return std::make_unique<ComponentLocator>(*this); }

bool ComponentLocator::Locate(std::vector<Component>& out) const {
  out.clear();
  Tarnwick::string location;
  if (!GetLocation(location)) return false;
  // Interpreters 3 and 5 are picked out here because ComponentsOf answers false for them. The
  // location comes from the virtual GetLocation, so this one body serves the derived kinds as
  // well.
  switch (m_interpreter) {
    case kInterpreterWindowsBinaryWithoutComponent:
      return VersionWindowsBinaryWithoutTarnwickComponent(location, out);
    case kInterpreterMacAppWithoutComponent: return VersionMacAppWithoutTarnwickComponent(location, out);
    default: return ComponentsOf(location, m_interpreter, out);
  }
}

// ---- The kinds ------------------------------------------------------------------------

bool RegistryPathLocator::GetLocation(Tarnwick::string& out) const {
  out.clear();
  Tarnwick::string stored;
  bool found = m_key.ReadPath(stored);
  if (!found && m_alternativeHive != RegistryKey::kHiveNone) {
    // The temporary key differs from m_key only in its hive. Its slashes were already turned into
    // backslashes, so the constructor's pass changes nothing.
    found = RegistryKey(m_alternativeHive, m_key.GetKey(), m_key.GetValueName()).ReadPath(stored);
  }
  if (found) JoinPath(out, stored, m_relativePath);
  return !out.empty();
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const {
  return std::make_unique<RegistryPathLocator>(*this);
}

bool AbsolutePathLocator::GetLocation(Tarnwick::string& out) const {
  // The disk is not consulted, so a missing file shows only when the reader fails in Locate.
  out = m_path;
  return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const {
  return std::make_unique<AbsolutePathLocator>(*this);
}

bool ProcessPathLocator::GetLocation(Tarnwick::string& out) const {
  out.clear();
  char folder[Tarnwick::Process::kPathSize];
  if (!Tarnwick::Process::GetProcessDirectory(folder, sizeof folder)) return false;
  Tarnwick::string path;
  JoinPath(path, folder, m_path);
  // The path is built in a local and handed over only after this check, so a failure leaves the
  // output empty.
  if (Tarnwick::File::Exists(path.c_str()) == Tarnwick::File::kMissing) return false;
  out = path;
  return true;
}

std::unique_ptr<ComponentLocator> ProcessPathLocator::Clone() const {
  return std::make_unique<ProcessPathLocator>(*this);
}

}  // namespace Version
