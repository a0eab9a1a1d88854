// Keys for a focus widget that GTK has not realized yet.
#pragma once

namespace lumora::platform {

// From now on a key event that reaches a realized top-level window whose
// focus widget is not realized yet realizes that widget first.
//
// GTK's own file chooser (which the web view opens for a page's
// <input type=file>) gives the focus to its location entry on Ctrl+L and
// realizes the entry only when it next lays itself out. The keys that come in
// between (the release of Ctrl+L, the first letters of a path typed at once)
// go to the entry unrealized: GTK drops them and writes a Gtk-CRITICAL line
// for each. Realized at once, the entry takes them as typed. Main thread,
// after GTK is initialised.
void realize_focus_before_keys();

}  // namespace lumora::platform
