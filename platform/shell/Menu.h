// Platform::Shell::Menu — the application's menu, kept as a model: a title
// and items, each with a title, an action and perhaps a submenu. The
// window shows it as a popup (a right click); titles may be changed at any
// time before that, and the popup shows them as they are then.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Shell {

class Menu {
 public:
  struct Item {
    std::string title;
    std::function<void()> action;   // empty: the item does nothing
    std::shared_ptr<Menu> submenu;  // null: none
  };

  explicit Menu(std::string title = "") : m_title(std::move(title)) {}

  const std::string& title() const { return m_title; }
  void SetTitle(std::string title) { m_title = std::move(title); }

  // Appends an item; the reference lives as long as the menu.
  Item& Add(std::string title, std::function<void()> action = {}, std::shared_ptr<Menu> submenu = nullptr);
  // The first item of this menu (not its submenus) with the title, or null.
  Item* ItemWithTitle(const std::string& title);
  const std::vector<std::unique_ptr<Item>>& items() const { return m_items; }

 private:
  std::string m_title;
  std::vector<std::unique_ptr<Item>> m_items;
};

}  // namespace Platform::Shell
