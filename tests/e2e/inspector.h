// Script access to the built-in pages of a running shell, through the web
// view's own remote inspector.
//
// The fixture web app's control channel only reaches pages of the web app's
// origin. The built-in pages (start page, About, dialogs) are reached through
// the remote inspector that the web view library starts when the process is
// given WEBKIT_INSPECTOR_HTTP_SERVER: no hook in the program itself.
//
//   Inspector inspector;                         // picks a free port
//   ShellOptions options;
//   options.env = inspector.env();
//   Shell shell(env, options);
//   auto title = inspector.eval("lumora-app://localhost/index.html", "document.title");
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lumora::e2e {

// One inspectable web view, as the inspector's HTTP server lists it.
struct InspectorTarget {
  std::string name;         // the page's title
  std::string url;          // the page's URL
  std::string socket_path;  // the WebSocket path of the target, e.g. "/socket/1/1/WebPage"
};

class Inspector {
 public:
  // Picks a free port on 127.0.0.1 for the inspector's server.
  Inspector();

  int port() const { return port_; }
  // The variable that makes a started program serve its inspector on port().
  std::map<std::string, std::string> env() const;

  // The web views that the program shows now; empty while its server is not
  // up (or the program has no web view yet).
  std::vector<InspectorTarget> targets() const;

  // Evaluates the JavaScript expression `expression` in the page of the web
  // view whose URL starts with `url_prefix` (the first such view), awaits it
  // when it is a promise, and returns the JSON of the value (undefined
  // becomes null). An exception or a rejection comes back as its text; so do
  // a missing target and a timeout. Statements go in an arrow function:
  // "(() => { ...; return x; })()".
  std::expected<Json, std::string> eval(const std::string& url_prefix, const std::string& expression,
                                        Duration timeout = 10s) const;

  // Runs `trigger` (an expression, e.g. "location.reload()") in that page
  // and records, for `duration`, every response that the page's loads
  // receive: objects {"url", "status", "headers"} with the header names as
  // sent, in the order of arrival.
  std::expected<std::vector<Json>, std::string> record_responses(const std::string& url_prefix,
                                                                 const std::string& trigger, Duration duration,
                                                                 Duration timeout = 10s) const;

  // Waits until `expression` evaluates to true in that page.
  bool wait_for(const std::string& url_prefix, const std::string& expression, Duration timeout = 10s) const;

 private:
  int port_ = 0;
};

}  // namespace lumora::e2e
