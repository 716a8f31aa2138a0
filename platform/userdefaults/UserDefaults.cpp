// User defaults: the domain of the running application and the reading of
// one of its values from its property list.
#include "userdefaults/UserDefaults.h"

#include "bundle/Bundle.h"
#include "folders/Folders.h"
#include "propertylist/PropertyList.h"

#include <strings.h>

#include <cstring>

namespace Platform::UserDefaults {

// Answers a boolean query in a chain: `GetBool` asks `ApplicationDomain` for the program's name,
// `DefaultsPath` turns it into a file path, and the property list read from there is searched for
// the key. The functions here keep no state between calls, so each query that has a key works out
// the domain and path afresh. An empty string from `DefaultsPath` means no file, and `GetBool`
// then gives its fallback.
std::string ApplicationDomain() {
  const std::string bundle = Bundle::MainBundlePath();
  PropertyList::Value info;
  if (!bundle.empty() && Bundle::ReadInfoDictionary(bundle, info)) {
    if (const char* identifier = info.FindString("CFBundleIdentifier"); identifier && *identifier) return identifier;
  }
  const std::string executable = Bundle::MainExecutablePath();
  const size_t slash = executable.rfind('/');
  // "/opt/app/setup" gives "setup"; a path without a slash is used whole, and an empty one stays
  // empty.
  return slash == std::string::npos ? executable : executable.substr(slash + 1);
}

std::string DefaultsPath(const std::string& domain) {
  std::string library;
  // A domain is one file name: nothing that would lead out of the folder.
  if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string::npos) return "";
  if (!Folders::FindFolder(Folders::Kind::UserLibrary, false, library)) return "";
  return library + "/Preferences/" + domain + ".plist";
}

bool GetBool(const char* key, bool fallback) {
  if (!key) return fallback;
  const std::string path = DefaultsPath(ApplicationDomain());
  PropertyList::Value root;
  if (path.empty() || !PropertyList::ReadFile(path.c_str(), root)) return fallback;
  const PropertyList::Value* value = root.Find(key);
  if (!value) return fallback;
  switch (value->type) {
    case PropertyList::Value::Type::Boolean:
      return value->boolean;
    case PropertyList::Value::Type::Integer:
      return value->integer != 0;
    case PropertyList::Value::Type::String: {
      const char* text = value->text.c_str();
      // Only these texts count as booleans. The text "2" gives the fallback, although the integer
      // 2 above is true.
      if (strcasecmp(text, "YES") == 0 || strcasecmp(text, "true") == 0 || std::strcmp(text, "1") == 0) return true;
      if (strcasecmp(text, "NO") == 0 || strcasecmp(text, "false") == 0 || std::strcmp(text, "0") == 0) return false;
      return fallback;
    }
    default:
      return fallback;
  }
}

}  // namespace Platform::UserDefaults
