// Fixtures of the version library's tests: application bundles with their
// information dictionary and component file, and component documents.
#pragma once

#include "propertylist/PropertyList.h"

#include "Support/Files.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace VersionFixtures {

using Dictionary = std::vector<std::pair<std::string, std::string>>;

// Makes <folder>/<name> as a bundle whose Info.plist holds the texts given;
// its path.
inline std::string MakeApp(const std::string& folder, const std::string& name, const Dictionary& info) {
  const std::string bundle = folder + "/" + name;
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  auto dictionary = Platform::PropertyList::Value::Dictionary();
  for (const auto& [key, text] : info) dictionary.Set(key, Platform::PropertyList::Value::String(text));
  TestSupport::WriteFile(bundle + "/Contents/Info.plist", Platform::PropertyList::Write(dictionary));
  return bundle;
}

struct Listed {
  std::string product, name, version;
};

// A component document listing the components.
inline std::string ComponentDocument(const std::vector<Listed>& components) {
  std::string text = "<?xml version=\"1.0\"?>\n<components>\n";
  for (const Listed& c : components) {
    text += "  <component>\n    <product>" + c.product + "</product>\n    <name>" + c.name +
            "</name>\n    <version>" + c.version + "</version>\n  </component>\n";
  }
  return text + "</components>\n";
}

// Writes the bundle's component file.
inline void WriteComponentFile(const std::string& bundle, const std::string& document) {
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  TestSupport::WriteFile(bundle + "/Contents/Resources/TarnwickComponent.xml", document);
}

}  // namespace VersionFixtures
