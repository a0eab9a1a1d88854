// The web engine's context, which every window's web view shares: where the
// pages' website data lives and how the engine lets it go. Platform-internal.
//
// Website data lives in folders named after the application identifier:
//   <user data dir>/<identifier>/                cookies.sqlite (persistent
//                                                cookies), local storage,
//                                                IndexedDB
//   <user cache dir>/<identifier>/               the HTTP cache
// so a sign-in outlives the process, an update restart included.
//
// The engine runs pages in helper processes (a network process that holds
// the website data, web processes that run the pages), children of this
// process. shut_down_web_engine lets them end on their own with everything
// on disk before this process ends or a restart starts the next one.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace lumora::platform {

struct AppInner;
struct Context;

// Makes the web context: the website data folders and the cookie file (a
// damaged cookie database is first moved aside, see cookie_database.h), the
// cache model, the web processes' extension folder, the built-in pages'
// scheme, and in test and demo builds the trust of the test certificate.
// Main thread, once.
WebKitWebContext* make_web_context(const Context& context);

// Lets every window's page go away (its pagehide and unload handlers run),
// closes the windows, releases the web context and waits, within a limit,
// for the engine's helper processes to end. A page whose beforeunload
// handler asks to stay goes without running its handlers, unless the user
// agreed to leave it (App::quit). Main thread, at the end.
void shut_down_web_engine(AppInner& inner);

}  // namespace lumora::platform
