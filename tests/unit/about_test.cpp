#include "about.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_urls.h"

namespace lumora::about {
namespace {

using link_tests::app_url;
using link_tests::parsed;

TEST(About, MenuActionsByIdOnly) {
  struct Case {
    std::string id;
    MenuAction action;
  };
  for (const auto& c : std::vector<Case>{
           {"about", MenuAction::ShowAbout},
           {"settings", MenuAction::OpenSettings},
           {"check-for-updates", MenuAction::CheckForUpdates},
           {"test-notification", MenuAction::TestNotification},
           // Labels, other cases and near misses are not ids.
           {"About Lumora", MenuAction::None},
           {"About", MenuAction::None},
           {"Settings\u2026", MenuAction::None},
           {"settings ", MenuAction::None},
           {"", MenuAction::None},
           {"quit", MenuAction::None},
       })
    EXPECT_EQ(menu_action(c.id), c.action) << "'" << c.id << "'";
}

TEST(About, NavigationRule) {
  struct Case {
    std::string url;
    AboutRoute route;
  };
  for (const auto& c : std::vector<Case>{
           {"lumora-app://localhost/about.html", AboutRoute::Allow},
           {"lumora-app://localhost/index.html?x=1#y", AboutRoute::Allow},
           {"https://lumora-app.localhost/about.html", AboutRoute::Allow},
           {"about:blank", AboutRoute::Allow},
           {"https://lumora.app/help", AboutRoute::Browser},
           {"http://elsewhere.example/a?b#c", AboutRoute::Browser},
           // The web app's own pages leave through the browser too.
           {app_url("/settings"), AboutRoute::Browser},
           // Unlike window "main": no data:, blob: or mailto: exceptions.
           {"data:text/html,hi", AboutRoute::Refuse},
           {"blob:https://elsewhere.example/6f1a", AboutRoute::Refuse},
           {"mailto:x@example.com", AboutRoute::Refuse},
           {"ftp://elsewhere.example/file", AboutRoute::Refuse},
           {"file:///etc/passwd", AboutRoute::Refuse},
           {"javascript:alert(1)", AboutRoute::Refuse},
       })
    EXPECT_EQ(about_route(parsed(c.url)), c.route) << c.url;
}

TEST(About, InitScriptWritesEachValueAsAJsonString) {
  EXPECT_EQ(about_init_script("0.3.10", "a1b2c3", "Linux"),
            "window.__LUMORA_VERSION__ = \"0.3.10\"; window.__LUMORA_COMMIT__ = \"a1b2c3\"; "
            "window.__LUMORA_PLATFORM__ = \"Linux\";");
  // Quotes, backslashes and line ends stay inside their string.
  EXPECT_EQ(about_init_script("1\"2", "a\\b", "x\ny"),
            "window.__LUMORA_VERSION__ = \"1\\\"2\"; window.__LUMORA_COMMIT__ = \"a\\\\b\"; "
            "window.__LUMORA_PLATFORM__ = \"x\\ny\";");
}

TEST(About, WindowOptions) {
  const auto options = about_window_options();
  EXPECT_EQ(options.label, "about");
  EXPECT_EQ(options.page, "about.html");
  EXPECT_EQ(options.title, "About Lumora for Linux");
  EXPECT_EQ(options.inner_size.width, 360);
  EXPECT_EQ(options.inner_size.height, 480);
  EXPECT_FALSE(options.resizable);
  EXPECT_FALSE(options.minimizable);
  EXPECT_FALSE(options.maximizable);
  EXPECT_TRUE(options.center);
  EXPECT_FALSE(options.position);
  EXPECT_TRUE(options.visible);
  EXPECT_FALSE(options.parent);
  EXPECT_FALSE(options.command_bridge);
  EXPECT_FALSE(options.shows_app_menu);
  EXPECT_EQ(options.init_script, about_init_script(config::VERSION_TEXT, config::COMMIT, "Linux"));
  EXPECT_FALSE(options.on_title_changed || options.on_page_load || options.on_download || options.on_new_window);
}

}  // namespace
}  // namespace lumora::about
