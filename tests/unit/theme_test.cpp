// The dark-or-light decision behind window "main"'s background: it must be
// the variant GTK draws its menu bar with, or the menu text is unreadable.
#include <gtest/gtest.h>

#include "platform/desktop/theme.h"

namespace lumora::platform {
namespace {

TEST(Theme, DarkExactlyWhenGtkDrawsItsDarkVariant) {
  struct Case {
    const char* gtk_theme;  // the GTK_THEME variable; nullptr when unset
    const char* name;       // the gtk-theme-name setting
    bool prefer_dark;       // the gtk-application-prefer-dark-theme setting
    bool dark;
  };
  const Case cases[] = {
      // The settings alone.
      {nullptr, "Adwaita", false, false},
      {nullptr, "Adwaita", true, true},
      {nullptr, "Adwaita-dark", false, true},
      {nullptr, nullptr, false, false},
      {"", "Adwaita", true, true},  // set but empty counts as unset
      // GTK_THEME replaces both settings, with or without a variant.
      {"Adwaita:dark", "Adwaita", false, true},
      {"Adwaita:dark", nullptr, false, true},
      {"Adwaita", "Adwaita", true, false},
      {"Adwaita", "Adwaita-dark", false, false},
      {"Adwaita-dark", "Adwaita", false, true},
      {"Adwaita:light", "Adwaita", true, false},
      {"HighContrast:dark", "Adwaita", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gtk_theme ? c.gtk_theme : "(unset)") + " / " + (c.name ? c.name : "(none)") +
                 (c.prefer_dark ? " / prefer dark" : ""));
    EXPECT_EQ(gtk_uses_dark(c.gtk_theme, c.name, c.prefer_dark), c.dark);
  }
}

}  // namespace
}  // namespace lumora::platform
