// Access keys of the menu bar's titles, and the program's items in the menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app.h"
#include "platform/engine/menu.h"

namespace lumora::platform {
namespace {

// Each title takes as access key the first ASCII letter or digit not already used by an earlier
// title, compared without case, and gets an underscore before it; a title with no free character
// gets no underscore, and literal underscores are doubled so that they show.
TEST(MenuMnemonics, EachTitleGetsItsFirstFreeLetterAndKeepsItsText) {
  struct Case {
    const char* what;
    std::vector<std::string> titles, labels;
  };
  // Tracing one case: "ab" takes a and "b" takes b, so "ab1" skips both letters and marks its
  // digit as "ab_1".
  const Case cases[] = {
      {"the default menu", {"File", "Edit", "View", "Window", "Help"}, {"_File", "_Edit", "_View", "_Window", "_Help"}},
      {"a first letter already taken", {"File", "Format"}, {"_File", "F_ormat"}},
      {"letters taken regardless of case", {"Edit", "edit"}, {"_Edit", "e_dit"}},
      {"a digit when the letters are taken", {"ab", "b", "ab1"}, {"_ab", "_b", "ab_1"}},
      {"no character left", {"ab", "ba", "ab"}, {"_ab", "_ba", "ab"}},
      {"nothing free at all", {"a", "A"}, {"_a", "A"}},
      {"underscores stay visible", {"My_Menu"}, {"_My__Menu"}},
      {"non-ASCII letters are skipped", {"\u00c9dition", "\u2026"}, {"\u00c9_dition", "\u2026"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, since all the cases share one test.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mnemonic_labels(c.titles), c.labels);
  }
}

}  // namespace
}  // namespace lumora::platform

// The program's items in the menu.
namespace lumora {
namespace {

// The items are passed as about, updates, settings, test, yet the Help submenu must end with the
// test item first; the default menu's five top-level titles must also stay unchanged.
TEST(Menu, HelpSubmenuEndsWithTheProgramsItems) {
  auto menu = platform::Menu::default_menu();
  // The leading * assumes that make returned a value.
  auto about = *platform::MenuItem::make("about", "About Lumora", true);
  auto updates = *platform::MenuItem::make("check-for-updates", "Check for Updates\u2026", true);
  auto settings = *platform::MenuItem::make("settings", "Settings\u2026", true, "CmdOrCtrl+,");
  auto test = *platform::MenuItem::make("test-notification", "Send Test Notification", true);
  add_menu_items(menu, about, updates, settings, test);

  auto lines = platform::describe(menu);
  std::vector<std::string> top, help;
  for (const auto& l : lines) {
    // A top-level title is a line whose only slash is its last character, so "Help/" counts and
    // "Help/About Lumora" does not.
    if (l.find('/') == l.size() - 1 && std::count(l.begin(), l.end(), '/') == 1) top.push_back(l);
    if (l.starts_with("Help/") && l != "Help/") help.push_back(l);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"File/", "Edit/", "View/", "Window/", "Help/"}));
  // Asserted first so that help.end() - 4 never points before the start of the vector.
  ASSERT_GE(help.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(help.end() - 4, help.end()),
            (std::vector<std::string>{"Help/Send Test Notification", "Help/About Lumora", "Help/Check for Updates\u2026",
                                      "Help/Settings\u2026"}));
  EXPECT_EQ(settings->accelerator(), "CmdOrCtrl+,");
}

// On an empty menu only the test item appears, in a new Help submenu; about, updates and settings
// leave no line in the description.
TEST(Menu, WithoutAHelpSubmenuTheTestItemGetsItsOwn) {
  platform::Menu menu;
  auto about = *platform::MenuItem::make("about", "About Lumora", true);
  auto settings = *platform::MenuItem::make("settings", "Settings\u2026", true);
  auto updates = *platform::MenuItem::make("check-for-updates", "Check for Updates\u2026", true);
  auto test = *platform::MenuItem::make("test-notification", "Send Test Notification", true);
  add_menu_items(menu, about, updates, settings, test);
  EXPECT_EQ(platform::describe(menu), (std::vector<std::string>{"Help/", "Help/Send Test Notification"}));
}

}  // namespace
}  // namespace lumora
