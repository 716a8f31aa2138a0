// Component blueprints: one component of a product and, in order of
// preference, the locators where it may be found.
//
// A blueprint owns its locators; copying one clones them. Searching asks
// each locator in turn and takes the first component it yields whose two
// codes are the blueprint's. The blueprint functions of the products
// (Version/ProductBlueprints.h) fill a `ComponentBlueprints` list, which
// owns its blueprints.
//
// Blueprints are values without locks; the Versioner guards the ones it
// keeps. A search reads the disk and the preference store on the calling
// thread.
#pragma once

#include "Version/Component.h"
#include "Version/FourCC.h"
#include "Version/Locators.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace Version {

class ComponentBlueprint {
 public:
  // Up to six locators, appended in order; null and invalid ones are
  // dropped.
  template <class... Locators>
  ComponentBlueprint(const FourCC& product, const FourCC& name, Locators&&... locators)
      : m_product(product), m_name(name) {
    static_assert(sizeof...(Locators) <= 6, "a blueprint takes up to six locators");
    (AddBack(std::unique_ptr<ComponentLocator>(std::forward<Locators>(locators))), ...);
  }
  ComponentBlueprint(const ComponentBlueprint& other);
  ComponentBlueprint& operator=(const ComponentBlueprint& other);
  ComponentBlueprint(ComponentBlueprint&&) = default;
  ComponentBlueprint& operator=(ComponentBlueprint&&) = default;
  virtual ~ComponentBlueprint() = default;

  // Puts a locator first or last; false (and the locator dropped) when it is
  // null or invalid.
  bool AddFront(std::unique_ptr<ComponentLocator> locator);
  bool AddBack(std::unique_ptr<ComponentLocator> locator);

  // The first component with the blueprint's codes that a locator yields,
  // into `found` (null when there is none).
  bool Find(std::unique_ptr<Component>& found) const;

  const FourCC& GetProduct() const { return m_product; }
  const FourCC& GetName() const { return m_name; }
  const std::deque<std::unique_ptr<ComponentLocator>>& Locators() const { return m_locators; }

 private:
  FourCC m_product;
  FourCC m_name;
  std::deque<std::unique_ptr<ComponentLocator>> m_locators;
};

// A list that owns its blueprints.
using ComponentBlueprints = std::vector<std::unique_ptr<ComponentBlueprint>>;

}  // namespace Version
