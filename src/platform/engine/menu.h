// Application menus: a menu bar of submenus with items told apart by id.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumora::platform {

class App;

// The reserved id of the default menu's help submenu.
inline constexpr const char* HELP_SUBMENU_ID = "__platform_help_submenu";

// A clickable item. Choosing it raises the menu event with its id on the main
// thread. set_text and set_enabled may be called from any thread: they return
// once the main thread has applied them.
class MenuItem {
 public:
  static std::expected<std::shared_ptr<MenuItem>, std::string> make(std::string id, std::string text, bool enabled,
                                                                    std::string accelerator = {});
  const std::string& id() const { return id_; }
  std::string text() const;
  bool enabled() const;
  const std::string& accelerator() const { return accelerator_; }
  std::expected<void, std::string> set_text(std::string text);
  std::expected<void, std::string> set_enabled(bool enabled);

  struct Native;
  std::shared_ptr<Native> native;  // the GTK widgets showing this item

 private:
  MenuItem(std::string id, std::string text, bool enabled, std::string accelerator);
  std::string id_;
  std::string text_;
  bool enabled_;
  std::string accelerator_;
};

// Standard entries whose action the platform knows.
enum class PredefinedItem { Separator, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen, Minimize, Maximize };

class Submenu;
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<Submenu>, PredefinedItem>;

class Submenu {
 public:
  Submenu(std::string id, std::string text, bool enabled = true)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const { return id_; }
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }
  const std::vector<MenuEntry>& entries() const { return entries_; }
  void append(MenuEntry entry);

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
  std::vector<MenuEntry> entries_;
};

class Menu {
 public:
  // File, Edit, View, Window and Help with their standard entries.
  static Menu default_menu();
  const std::vector<MenuEntry>& entries() const { return entries_; }
  void append(MenuEntry entry);
  // Searches the menu, submenus included, for an entry with this id.
  std::optional<MenuEntry> get(const std::string& id) const;

 private:
  std::vector<MenuEntry> entries_;
};

// GTK mnemonic labels for the titles of sibling submenus, in order: each
// title keeps its visible text and gets as its access key (Alt+key) its
// first ASCII letter or digit that no earlier sibling took ("File" → "_File").
// Underscores of the text itself are escaped so that they stay visible. A
// title without a free letter gets no access key.
std::vector<std::string> mnemonic_labels(const std::vector<std::string>& titles);

// The menu's entries as lines of text ("Help/About Lumora"), for diagnostics and tests.
std::vector<std::string> describe(const Menu& menu);

}  // namespace lumora::platform
