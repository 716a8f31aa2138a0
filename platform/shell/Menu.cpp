// The menu model.
#include "shell/Menu.h"

namespace Platform::Shell {

// Items are held by `unique_ptr`, so the returned reference stays good when a later `Add` makes
// the vector grow and move its elements.
Menu::Item& Menu::Add(std::string title, std::function<void()> action, std::shared_ptr<Menu> submenu) {
  m_items.push_back(std::make_unique<Item>(Item{std::move(title), std::move(action), std::move(submenu)}));
  return *m_items.back();
}

Menu::Item* Menu::ItemWithTitle(const std::string& title) {
  for (const auto& item : m_items) {
    if (item->title == title) return item.get();
  }
  return nullptr;
}

}  // namespace Platform::Shell
