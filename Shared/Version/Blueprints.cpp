// Blueprints: copying with their locators, and the search through them.
#include "Version/Blueprints.h"

namespace Version {

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : m_product(other.m_product), m_name(other.m_name) {
  for (const auto& locator : other.m_locators) m_locators.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other) {
  // Without this test, clearing the list below would destroy the very locators about to be cloned.
  if (this == &other) return *this;
  m_product = other.m_product;
  m_name = other.m_name;
  m_locators.clear();
  for (const auto& locator : other.m_locators) m_locators.push_back(locator->Clone());
  return *this;
}

bool ComponentBlueprint::AddFront(std::unique_ptr<ComponentLocator> locator) {
  // Keeps null out of the list, since copying and `Find` call through each locator unchecked. A
  // refused locator is destroyed with the parameter.
  if (!locator || !locator->Valid()) return false;
  m_locators.push_front(std::move(locator));
  return true;
}

bool ComponentBlueprint::AddBack(std::unique_ptr<ComponentLocator> locator) {
  if (!locator || !locator->Valid()) return false;
  m_locators.push_back(std::move(locator));
  return true;
}

bool ComponentBlueprint::Find(std::unique_ptr<Component>& found) const {
  found.reset();
  // One list serves all the locators in turn and is not emptied here between them.
  std::vector<Component> components;
  for (const auto& locator : m_locators) {
    if (!locator->Locate(components)) continue;
    for (const Component& component : components) {
      // Only the two codes decide. The match is copied out because the list ends with this call,
      // and later locators are not asked.
      if (component.product == m_product && component.name == m_name) {
        found = std::make_unique<Component>(component);
        return true;
      }
    }
  }
  return false;
}

}  // namespace Version
