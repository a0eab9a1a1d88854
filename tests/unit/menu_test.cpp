// Access keys of the menu bar's titles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/menu.h"

namespace lumora::platform {
namespace {

TEST(MenuMnemonics, EachTitleGetsItsFirstFreeLetterAndKeepsItsText) {
  struct Case {
    const char* what;
    std::vector<std::string> titles, labels;
  };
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
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mnemonic_labels(c.titles), c.labels);
  }
}

}  // namespace
}  // namespace lumora::platform
