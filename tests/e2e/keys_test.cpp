// Keys in the web app with the real binary and real X key input: the page
// hears the editing shortcuts before the menu, a shortcut that the page
// prevents runs no command, and one that it leaves alone runs its command
// exactly once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {
namespace {

// A plain and a rich editable, and a recorder of what the page sees: the keys
// pressed (modifier keys on their own left out), the clipboard events and the
// editing done. While window.__prevent is set, the page prevents every key
// pressed with Ctrl.
const std::string EDITORS = R"(
<textarea id="plain" style="position:fixed;top:20px;left:20px;width:400px;height:80px"></textarea>
<div id="rich" contenteditable="true" style="position:fixed;top:140px;left:20px;width:400px;height:80px"></div>)";

const std::string RECORDER = R"(<script>
window.__prevent = false;
window.__log = [];
addEventListener("keydown", (e) => {
  if (["Control", "Shift", "Alt", "Meta"].includes(e.key)) return;
  __log.push("keydown " + (e.ctrlKey ? "ctrl+" : "") + (e.shiftKey ? "shift+" : "") + e.key.toLowerCase());
  if (__prevent && e.ctrlKey) e.preventDefault();
}, true);
for (const type of ["copy", "cut", "paste"]) addEventListener(type, () => __log.push(type), true);
addEventListener("input", (e) => __log.push("input " + e.inputType), true);
window.__state = () => {
  const el = document.activeElement;
  if (el.id === "plain") return {text: el.value, selected: el.value.slice(el.selectionStart, el.selectionEnd)};
  return {text: el.textContent, selected: getSelection().toString()};
};
// Focuses an editable and types "alpha beta" into it as one edit that can be
// undone; the caret ends up after it.
window.__start = (id) => {
  const el = document.getElementById(id);
  el.focus();
  if (id === "plain") el.value = ""; else el.textContent = "";
  document.execCommand("insertText", false, "alpha beta");
  __log.length = 0;
  return __state();
};
</script>)";

// The key pressed after each shortcut: once the page has seen it, whatever
// the shortcut set off has run (the web view and the page take keys in order).
const std::string SENTINEL = "F8";
const std::string SENTINEL_SEEN = "keydown f8";

struct Session {
  Env env;
  FixtureWebApp app;
  std::unique_ptr<Shell> shell;
  std::optional<WindowInfo> main;

  Session() {
    app.set_route("/", HttpResponse::html(FixtureWebApp::page(EDITORS, RECORDER, "Editor")));
    app.start();
    shell = std::make_unique<Shell>(env);
    main = shell->wait_for_window({.title = "Editor"}, 30s);
    if (!main || !app.wait_for_page()) return;
    wait_until([&] { return app.try_eval_in_page(splash_gone(), 2s) == Json(true); }, 20s, 100ms);
    // A real click gives the web view the keyboard.
    env.click(*main, 100, 60);
  }
  bool ready() const { return main.has_value() && !app.pages().empty(); }

  Json state() { return app.eval_in_page("__state()"); }

  // Presses `keys` and then the sentinel, waits for the sentinel, and
  // returns what the page recorded for `keys`.
  Json press(const std::string& keys) {
    app.eval_in_page("__log.length = 0; true");
    env.key(*main, keys + " " + SENTINEL);
    Json log;
    wait_until(
        [&] {
          log = app.eval_in_page("__log");
          return !log.empty() && log.back() == SENTINEL_SEEN;
        },
        10s, 50ms);
    if (!log.empty() && log.back() == SENTINEL_SEEN) log.erase(log.end() - 1);
    return log;
  }
};

struct Shortcut {
  std::string keys;                  // as xdotool names them
  std::vector<std::string> effects;  // what the page records when the command runs, after the keydown
  std::string text;                  // the editable's text after the command, in the sequence below
  std::string selected;              // and its selected text
  std::string prepare_prevented;     // script that gives a prevented command something to act on
};

std::string seen(const std::string& keys) { return "keydown " + keys; }

// One editing sequence. Run in order, each command changes what the next
// one acts on; a command that ran twice shows in the events or in the text
// (a second paste doubles the text, a second undo brings the cut text back).
const std::vector<Shortcut> SHORTCUTS = {
    {"ctrl+a", {}, "alpha beta", "alpha beta", ""},
    {"ctrl+c", {"copy"}, "alpha beta", "alpha beta", "document.execCommand('selectAll')"},
    {"ctrl+x", {"cut", "input deleteByCut"}, "", "", ""},
    {"ctrl+v", {"paste", "input insertFromPaste"}, "alpha beta", "", ""},
    {"ctrl+z", {"input historyUndo"}, "", "", ""},
    {"ctrl+shift+z", {"input historyRedo"}, "alpha beta", "", "document.execCommand('undo')"},
};

TEST(Keys, ThePageHearsEditingShortcutsFirstAndTheCommandRunsOnceUnlessPrevented) {
  Session s;
  ASSERT_TRUE(s.ready());
  for (const std::string editable : {"plain", "rich"}) {
    SCOPED_TRACE(editable);
    // Left alone by the page: the command runs, once.
    ASSERT_EQ(s.app.eval_in_page("__prevent = false; __start('" + editable + "')"),
              (Json{{"text", "alpha beta"}, {"selected", ""}}));
    for (const auto& shortcut : SHORTCUTS) {
      SCOPED_TRACE(shortcut.keys);
      std::vector<std::string> expected{seen(shortcut.keys)};
      expected.insert(expected.end(), shortcut.effects.begin(), shortcut.effects.end());
      EXPECT_EQ(s.press(shortcut.keys), Json(expected));
      EXPECT_EQ(s.state(), (Json{{"text", shortcut.text}, {"selected", shortcut.selected}}));
    }
    // Prevented by the page: it hears the key and nothing else happens.
    s.app.eval_in_page("__prevent = true; __start('" + editable + "')");
    for (const auto& shortcut : SHORTCUTS) {
      SCOPED_TRACE(shortcut.keys + " prevented");
      if (!shortcut.prepare_prevented.empty()) s.app.eval_in_page(shortcut.prepare_prevented + "; true");
      const Json before = s.state();
      EXPECT_EQ(s.press(shortcut.keys), Json::array({seen(shortcut.keys)}));
      EXPECT_EQ(s.state(), before);
    }
  }
}

// Closing the window and quitting stay with the menu, as browsers keep them
// from pages: a page that prevents every key neither hears nor stops them.
// Caps Lock, on for the whole press, changes none of that.
TEST(Keys, CloseAndQuitShortcutsStayWithTheMenu) {
  for (const std::string keys : {"ctrl+w", "ctrl+q", "Caps_Lock ctrl+w"}) {
    SCOPED_TRACE(keys);
    Session s;
    ASSERT_TRUE(s.ready());
    s.app.eval_in_page(
        "__prevent = true; __start('plain');"
        "addEventListener('keydown', (e) => !['Control', 'CapsLock'].includes(e.key) &&"
        " navigator.sendBeacon('/heard', e.key), true); true");
    s.env.key(*s.main, keys);
    EXPECT_EQ(s.shell->wait_exit(15s), 0);
    EXPECT_EQ(s.app.request_count("/heard"), 0u);
  }
}

// Alt with a menu's access key (Alt+W: the Window menu) goes to the page
// first like any other key: when the page prevents it, the page has heard it
// and no menu opens; left alone, it opens the menu.
TEST(Keys, AnAccessKeyThatThePagePreventsOpensNoMenu) {
  Session s;
  ASSERT_TRUE(s.ready());
  const auto menus = [&] {
    std::size_t open = 0;
    for (const auto& w : s.env.windows({.include_override_redirect = true}))
      if (w.override_redirect) ++open;
    return open;
  };
  const std::size_t before = menus();
  s.app.eval_in_page(
      "window.__preventAlt = true; __start('plain');"
      "addEventListener('keydown', (e) => { if (__preventAlt && e.altKey) e.preventDefault(); }, true); true");
  EXPECT_EQ(s.press("alt+w"), Json::array({"keydown w"}));
  EXPECT_EQ(menus(), before);
  EXPECT_EQ(s.state(), (Json{{"text", "alpha beta"}, {"selected", ""}}));

  s.app.eval_in_page("__preventAlt = false; true");
  s.env.key(*s.main, "alt+w");
  EXPECT_TRUE(wait_until([&] { return menus() > before; }, 10s)) << "Alt+W left alone opened no menu";
  s.env.key(*s.main, "Escape");
}

// Choosing an editing command from the menu acts on the editable that has
// the keyboard, with nothing for the page to prevent.
TEST(Keys, EditMenuCommandsActOnTheFocusedEditable) {
  Session s;
  ASSERT_TRUE(s.ready());
  s.app.eval_in_page("__prevent = true; __start('plain')");
  // F10 opens the first menu (File); Right goes to Edit, whose seventh
  // entry, separators skipped, is Select All.
  // Each key once the one before has been handled.
  s.env.open_first_menu(*s.main);
  for (const char* key : {"Right", "Down", "Down", "Down", "Down", "Down", "Down"}) {
    s.env.xdotool({"key", key});
    ASSERT_TRUE(s.env.round_trip(*s.main));
  }
  s.env.xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return s.state()["selected"] == "alpha beta"; }, 5s)) << s.state();
}

}  // namespace
}  // namespace lumora::e2e
