// The resolved capability: which commands a page may call, by the calling
// window's label and the page's URL. Built once with the application context,
// read-only afterwards.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/url.h"

namespace lumora::platform {

// A window label pattern: "*" matches any run of characters, "?" any one
// character, everything else itself. "main" matches the label "main" only.
struct WindowPattern {
  std::string glob;
};
std::expected<WindowPattern, std::string> parse_window_pattern(std::string_view text);
bool matches(const WindowPattern& pattern, std::string_view label);

// A URL pattern such as "https://mail.example/*": scheme, host and port must
// be equal; the path is matched as a glob ("*" = any run of characters);
// query and fragment are not looked at.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path_glob;
};
std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text);
bool matches(const UrlPattern& pattern, const text::Url& url);

enum class ExecutionContext { Local, Remote };

// One grant of a command: local grants cover the built-in pages, remote grants
// the pages whose URL matches `url`; both only in windows matching `windows`.
struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::optional<UrlPattern> url;  // remote grants only
  std::vector<WindowPattern> windows;
};

struct Capability {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // by command name
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// The calling document, as the platform knows it (never as the page says).
struct Caller {
  std::string_view window;  // the calling window's (and web view's) label
  std::string_view url;     // the committed URL of the calling page
};

// True for a URL that the platform serves on the built-in-page origin:
// exactly lumora-app://localhost, no port. Narrower on purpose than the
// navigation rules' compose::is_bundled_page, which also lets a window go to
// the http(s) form of the pages' host and to any host of the scheme: a page
// there would come from whatever answers, so it gets no command rights.
bool is_local_url(const text::Url& url);

// Checks a call of `command`. Gives the grants that cover it, or the refusal
// "Command <command> not allowed by ACL".
std::expected<std::vector<const Grant*>, std::string> check(const Capability& capability, std::string_view command,
                                                             const Caller& caller);
// The same with the page's URL already parsed, as the command bridge keeps it
// from the commit of the page on: no parse per call. `url` is null when the
// committed URL is no valid URL.
std::expected<std::vector<const Grant*>, std::string> check(const Capability& capability, std::string_view command,
                                                             std::string_view window, const text::Url* url);

}  // namespace lumora::platform
