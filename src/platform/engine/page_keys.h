// Top-level windows in which the page hears its keys before the menu.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace lumora::platform {

// A new top-level window that gives each key press to its focus widget (the
// web view) first, as browsers do: a page that handles a shortcut such as
// Ctrl+Z in its own editor prevents the menu's command, and a shortcut that
// the page leaves alone runs the menu's accelerator or mnemonic once. The
// web view answers asynchronously: it takes every key, hands it to the page,
// and sends the keys that the page did not handle back through the window,
// which then goes on to the accelerators. The window and application
// shortcuts that browsers keep from pages (Ctrl+W, Ctrl+Q) go to the menu
// first, as in a plain window.
GtkWidget* new_page_first_window();

}  // namespace lumora::platform
