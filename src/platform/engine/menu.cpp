/*
 * Turns a Menu tree of items, submenus and predefined entries into GTK3 menu bars and wires each
 * widget's activation either to the app's menu_event handler or to a built-in window or editing
 * action. A MenuItem keeps its text and enabled state under the mutex of a Native record that also
 * lists every widget built from it, so later changes reach widgets already on screen. The setters
 * store the new value first, then update those widgets on the main thread and wait, and a widget's
 * destroy signal takes it off the list. fill recurses through submenus with one BarContext, while
 * describe and Menu::get walk the same tree without GTK.
 */
#include "platform/engine/menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "platform/app/app_inner.h"
#include "platform/app/main_thread.h"
#include "platform/engine/window_impl.h"
#include "text/ascii.h"

namespace lumora::platform {

// The mutex guards this item's text_ and enabled_ as well as widgets, which holds one entry per
// menu bar built from the item for as long as that widget lives.
struct MenuItem::Native {
  std::mutex mutex;
  std::vector<GtkWidget*> widgets;  // main thread
};

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::string accelerator)
    : native(std::make_shared<Native>()),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      accelerator_(std::move(accelerator)) {}

// Only an empty id is refused; an accelerator GTK cannot parse is accepted here and later adds no
// shortcut.
std::expected<std::shared_ptr<MenuItem>, std::string> MenuItem::make(std::string id, std::string text, bool enabled,
                                                                     std::string accelerator) {
  if (id.empty()) return std::unexpected("a menu item needs an id");
  return std::shared_ptr<MenuItem>(new MenuItem(std::move(id), std::move(text), enabled, std::move(accelerator)));
}

std::string MenuItem::text() const {
  std::lock_guard lock(native->mutex);
  return text_;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(native->mutex);
  return enabled_;
}

// The stored text changes even when the event loop has ended, so bars built afterwards show it
// although the error is returned.
std::expected<void, std::string> MenuItem::set_text(std::string text) {
  {
    std::lock_guard lock(native->mutex);
    // Copied, not moved: the main-thread lambda below needs its own copy.
    text_ = text;
  }
  // The lambda holds its own reference to Native, so the widget list outlives the item if the item
  // is dropped before the lambda runs.
  auto n = native;
  if (!run_on_main_wait([n, text] {
        for (GtkWidget* w : n->widgets) gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
      }))
    return std::unexpected("the event loop has ended");
  return {};
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) {
  {
    std::lock_guard lock(native->mutex);
    enabled_ = enabled;
  }
  auto n = native;
  if (!run_on_main_wait([n, enabled] {
        for (GtkWidget* w : n->widgets) gtk_widget_set_sensitive(w, enabled);
      }))
    return std::unexpected("the event loop has ended");
  return {};
}

void Submenu::append(MenuEntry entry) { entries_.push_back(std::move(entry)); }

void Menu::append(MenuEntry entry) { entries_.push_back(std::move(entry)); }

namespace {

// Depth-first in order, so with duplicate ids the first match wins; a submenu's own id is tested
// before its entries, and predefined entries carry no id and are never found.
std::optional<MenuEntry> find_in(const std::vector<MenuEntry>& entries, const std::string& id) {
  for (const auto& e : entries) {
    if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e); item && (*item)->id() == id) return e;
    if (auto* sub = std::get_if<std::shared_ptr<Submenu>>(&e)) {
      if ((*sub)->id() == id) return e;
      if (auto found = find_in((*sub)->entries(), id)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<MenuEntry> Menu::get(const std::string& id) const { return find_in(entries_, id); }

// The Help submenu is left empty under HELP_SUBMENU_ID so other code can find it with get; Close
// Window appears in both File and Window.
Menu Menu::default_menu() {
  Menu menu;
  auto sub = [](const char* id, const char* text) { return std::make_shared<Submenu>(id, text); };

  auto file = sub("__platform_file_submenu", "File");
  file->append(PredefinedItem::CloseWindow);
  file->append(PredefinedItem::Separator);
  file->append(PredefinedItem::Quit);

  auto edit = sub("__platform_edit_submenu", "Edit");
  for (auto item : {PredefinedItem::Undo, PredefinedItem::Redo, PredefinedItem::Separator, PredefinedItem::Cut,
                    PredefinedItem::Copy, PredefinedItem::Paste, PredefinedItem::SelectAll})
    edit->append(item);

  auto view = sub("__platform_view_submenu", "View");
  view->append(PredefinedItem::Fullscreen);

  auto window = sub("__platform_window_submenu", "Window");
  window->append(PredefinedItem::Minimize);
  window->append(PredefinedItem::Maximize);
  window->append(PredefinedItem::Separator);
  window->append(PredefinedItem::CloseWindow);

  auto help = sub(HELP_SUBMENU_ID, "Help");

  for (auto& s : {file, edit, view, window, help}) menu.append(s);
  return menu;
}

namespace {

const char* predefined_text(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Separator: return "";
    case PredefinedItem::Quit: return "Quit";
    case PredefinedItem::CloseWindow: return "Close Window";
    case PredefinedItem::Undo: return "Undo";
    case PredefinedItem::Redo: return "Redo";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
    case PredefinedItem::Fullscreen: return "Toggle Full Screen";
    case PredefinedItem::Minimize: return "Minimize";
    case PredefinedItem::Maximize: return "Maximize";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Separator, Minimize and Maximize get no shortcut; the caller must check for nullptr.
const char* predefined_accel(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Quit: return "<Control>q";
    case PredefinedItem::CloseWindow: return "<Control>w";
    case PredefinedItem::Undo: return "<Control>z";
    case PredefinedItem::Redo: return "<Control><Shift>z";
    case PredefinedItem::Cut: return "<Control>x";
    case PredefinedItem::Copy: return "<Control>c";
    case PredefinedItem::Paste: return "<Control>v";
    case PredefinedItem::SelectAll: return "<Control>a";
    case PredefinedItem::Fullscreen: return "F11";
    default: return nullptr;
  }
}

// "CmdOrCtrl+Shift+," → "<Control><Shift>comma"
std::string gtk_accelerator(const std::string& accel) {
  std::string out, key;
  std::size_t start = 0;
  for (;;) {
    auto plus = accel.find('+', start);
    // A '+' that is the last character and starts a part is the key itself: for "Ctrl++" the part
    // at 5 is "+", which becomes "<Control>plus".
    if (plus == start && plus + 1 == accel.size()) plus = std::string::npos;  // "Ctrl++"
    std::string part = accel.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    // An unknown modifier name is dropped without notice, so "Hyper+K" gives just "k".
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") out += "<Control>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt" || part == "Option") out += "<Alt>";
    else if (part == "Super" || part == "Cmd" || part == "Command" || part == "Meta") out += "<Super>";
    start = plus + 1;
  }
  static const std::pair<const char*, const char*> names[] = {
      {",", "comma"}, {".", "period"}, {"+", "plus"}, {"-", "minus"}, {"=", "equal"}, {"/", "slash"},
      {";", "semicolon"}, {"'", "apostrophe"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"},
      {"`", "grave"}, {"Space", "space"}, {"Enter", "Return"}, {"Esc", "Escape"}};
  for (auto [from, to] : names)
    if (key == from) return out + to;
  // Single letters are lowered for GTK: "Ctrl+S" gives "<Control>s"; longer names such as "F5"
  // pass unchanged.
  if (key.size() == 1) key[0] = text::ascii_lower(key[0]);
  return out + key;
}

struct Predefined {
  App app;
  PredefinedItem item;
  GtkWidget* bar;
};

// The window is found through the bar's top level and the web view through its "webview" data;
// without them the editing commands do nothing.
void on_predefined(GtkMenuItem*, gpointer data) {
  auto* p = static_cast<Predefined*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(p->bar);
  GtkWindow* window = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  auto* view = window ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "webview")) : nullptr;
  auto command = [&](const char* name) {
    if (view) webkit_web_view_execute_editing_command(view, name);
  };
  switch (p->item) {
    case PredefinedItem::Quit: p->app.quit(0); break;
    case PredefinedItem::CloseWindow:
      if (window) gtk_window_close(window);
      break;
    case PredefinedItem::Undo: command(WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::Redo: command(WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::Cut: command(WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::Copy: command(WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::Paste: command(WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::SelectAll: command(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedItem::Fullscreen:
      if (window) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        // A window with no GdkWindow yet counts as not full screen and is made full screen.
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
      }
      break;
    case PredefinedItem::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case PredefinedItem::Maximize:
      if (window) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
      }
      break;
    default: break;
  }
}

// The handler may be empty, in which case activation does nothing.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* p = static_cast<std::pair<App, std::string>*>(data);
  if (auto& handler = p->first.inner()->menu_event) handler(p->first, p->second);
}

void delete_item_payload(gpointer data, GClosure*) { delete static_cast<std::pair<App, std::string>*>(data); }

void on_item_destroy(GtkWidget* widget, gpointer data) {
  // Weak, so a widget destroyed after its item and Native are gone changes nothing.
  if (auto native = static_cast<std::weak_ptr<MenuItem::Native>*>(data)->lock()) {
    std::lock_guard lock(native->mutex);
    std::erase(native->widgets, widget);
  }
}

void delete_weak_native(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuItem::Native>*>(data); }

struct BarContext {
  App app;
  GtkAccelGroup* accel;
  GtkWidget* bar;
};

void add_accel(GtkWidget* widget, GtkAccelGroup* accel, const std::string& gtk_accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
  // gtk_accelerator_parse leaves the key at 0 for text it cannot read, and then no accelerator is
  // added.
  if (key) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

void fill(GtkWidget* shell, const std::vector<MenuEntry>& entries, BarContext& ctx) {
  // Access keys are chosen over the submenu titles only, in order, so next_label below stays in
  // step with the submenus met in the second loop.
  std::vector<std::string> titles;
  for (const auto& entry : entries)
    if (auto* sub = std::get_if<std::shared_ptr<Submenu>>(&entry)) titles.push_back((*sub)->text());
  const std::vector<std::string> labels = mnemonic_labels(titles);
  std::size_t next_label = 0;
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
      auto it = *item;
      widget = gtk_menu_item_new_with_label(it->text().c_str());
      gtk_widget_set_sensitive(widget, it->enabled());
      gtk_widget_set_name(widget, it->id().c_str());
      if (!it->accelerator().empty()) add_accel(widget, ctx.accel, gtk_accelerator(it->accelerator()));
      {
        // Locked because set_text and set_enabled on other threads read and write under the same
        // mutex.
        std::lock_guard lock(it->native->mutex);
        it->native->widgets.push_back(widget);
      }
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                            new std::pair<App, std::string>(ctx.app, it->id()), delete_item_payload, GConnectFlags{});
      g_signal_connect_data(widget, "destroy", G_CALLBACK(on_item_destroy),
                            new std::weak_ptr<MenuItem::Native>(it->native), delete_weak_native, GConnectFlags{});
    } else if (auto* sub = std::get_if<std::shared_ptr<Submenu>>(&entry)) {
      widget = gtk_menu_item_new_with_mnemonic(labels[next_label++].c_str());
      gtk_widget_set_name(widget, (*sub)->id().c_str());
      gtk_widget_set_sensitive(widget, (*sub)->enabled());
      GtkWidget* menu = gtk_menu_new();
      // Nested menus share the bar's accelerator group, so their shortcuts work while the menus
      // are closed.
      gtk_menu_set_accel_group(GTK_MENU(menu), ctx.accel);
      fill(menu, (*sub)->entries(), ctx);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
    } else {
      auto item = std::get<PredefinedItem>(entry);
      if (item == PredefinedItem::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(predefined_text(item));
        if (const char* accel = predefined_accel(item)) add_accel(widget, ctx.accel, accel);
        // Each payload is freed with its signal closure, which goes with the widget.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_predefined), new Predefined{ctx.app, item, ctx.bar},
                              [](gpointer data, GClosure*) { delete static_cast<Predefined*>(data); }, GConnectFlags{});
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
}

}  // namespace

// For "File", "Edit", "Format" this gives "_File", "_Edit", "F_ormat": f and e are taken, so the
// third title keys its o. A title with no free ASCII letter or digit gets no access key.
std::vector<std::string> mnemonic_labels(const std::vector<std::string>& titles) {
  std::vector<std::string> labels;
  std::string taken;  // lower-case access keys given so far
  for (const auto& title : titles) {
    std::string label;
    bool keyed = false;
    for (char c : title) {
      const char lower = text::ascii_lower(c);
      if (!keyed && text::is_ascii_alphanumeric(static_cast<unsigned char>(c)) &&
          taken.find(lower) == std::string::npos) {
        label += '_';
        taken += lower;
        keyed = true;
      }
      label += c;
      // A literal underscore is doubled so GTK shows it rather than reading it as an access key.
      if (c == '_') label += '_';
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// The key is lowered and the state masked to GTK's default modifiers, so Caps Lock does not
// matter; Ctrl+Shift+Q keeps Shift and is not reserved.
bool is_reserved_shortcut(guint keyval, GdkModifierType state) {
  const guint key = gdk_keyval_to_lower(keyval);
  const auto mods = state & gtk_accelerator_get_default_mod_mask();
  for (auto item : {PredefinedItem::Quit, PredefinedItem::CloseWindow}) {
    guint reserved_key = 0;
    GdkModifierType reserved_mods{};
    gtk_accelerator_parse(predefined_accel(item), &reserved_key, &reserved_mods);
    if (reserved_key == key && reserved_mods == mods) return true;
  }
  return false;
}

GtkWidget* build_menu_bar(const Menu& menu, const App& app, GtkAccelGroup* accel_group) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The context lives only while fill runs; every signal payload copies what it needs from it.
  BarContext ctx{app, accel_group, bar};
  fill(bar, menu.entries(), ctx);
  return bar;
}

// Each line carries its submenu path: the default menu gives "File/", "File/Close Window",
// "File/---", "File/Quit", and the empty Help gives only "Help/".
std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> lines;
  auto walk = [&](auto& self, const std::vector<MenuEntry>& entries, const std::string& prefix) -> void {
    for (const auto& e : entries) {
      if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&e)) {
        lines.push_back(prefix + (*item)->text());
      } else if (auto* sub = std::get_if<std::shared_ptr<Submenu>>(&e)) {
        lines.push_back(prefix + (*sub)->text() + "/");
        self(self, (*sub)->entries(), prefix + (*sub)->text() + "/");
      } else {
        auto p = std::get<PredefinedItem>(e);
        lines.push_back(prefix + (p == PredefinedItem::Separator ? "---" : predefined_text(p)));
      }
    }
  };
  walk(walk, menu.entries(), "");
  return lines;
}

}  // namespace lumora::platform
