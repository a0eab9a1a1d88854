/*
 * Decides whether a page may call a command. Window labels are matched as globs, and URL patterns
 * by exact scheme, host and port plus a path glob. A call is refused when any deny grant covers
 * it; otherwise the allow grants that cover it are returned. A grant covers a call when its
 * context fits (local for the built-in origin, otherwise its URL pattern must match) and one of
 * its window globs matches the label.
 */
#include "platform/engine/acl.h"

#include "platform/engine/scheme.h"

namespace lumora::platform {

namespace {

// Glob match with "*" (any run, also empty) and "?" (one byte).
bool glob_match(std::string_view glob, std::string_view text) {
  // Greedy matching with one backtrack point: star is the last "*" seen and resume the text
  // position where it stopped absorbing; on a mismatch it absorbs one more byte. Example: "a*c" on
  // "abc" matches a, records the star, fails c against b, lets the star swallow b, then matches c.
  std::size_t g = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      star = g++;
      resume = t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

}  // namespace

std::expected<WindowPattern, std::string> parse_window_pattern(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty window pattern"));
  return WindowPattern{std::string(text)};
}

bool matches(const WindowPattern& pattern, std::string_view label) { return glob_match(pattern.glob, label); }

std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text) {
  const auto url = text::parse_url(text);
  if (!url) return std::unexpected("invalid URL pattern: " + std::string(text));
  if (!url->is_special() || !url->host || url->host->empty() || url->opaque_path)
    return std::unexpected("URL pattern without a host: " + std::string(text));
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return std::unexpected("URL pattern with credentials, query or fragment: " + std::string(text));
  return UrlPattern{url->scheme, *url->host, url->port, url->pathname()};
}

bool matches(const UrlPattern& pattern, const text::Url& url) {
  if (url.opaque_path || !url.host) return false;
  // Ports are compared as optionals, so a pattern without a port matches only URLs whose port is
  // absent.
  return url.scheme == pattern.scheme && *url.host == pattern.host && url.port == pattern.port &&
         glob_match(pattern.path_glob, url.pathname());
}

bool is_local_url(const text::Url& url) {
  return url.scheme == ASSET_SCHEME && url.host && *url.host == ASSET_HOST && !url.port && !url.opaque_path;
}

std::expected<std::vector<const Grant*>, std::string> check(const Capability& capability, std::string_view command,
                                                             const Caller& caller) {
  const auto url = text::parse_url(caller.url);
  return check(capability, command, caller.window, url ? &*url : nullptr);
}

std::expected<std::vector<const Grant*>, std::string> check(const Capability& capability, std::string_view command,
                                                             std::string_view window, const text::Url* url) {
  const auto refused = [&] { return std::unexpected("Command " + std::string(command) + " not allowed by ACL"); };
  // A caller whose committed URL did not parse is refused outright.
  if (!url) return refused();
  const bool local = is_local_url(*url);

  const auto covers = [&](const Grant& grant) {
    const bool context = grant.context == ExecutionContext::Local
                             ? local
                             : !local && grant.url && matches(*grant.url, *url);
    if (!context) return false;
    for (const auto& pattern : grant.windows)
      if (matches(pattern, window)) return true;
    return false;
  };

  // Denials are checked first and win over any allow grant for the same call.
  if (const auto denied = capability.denied.find(command); denied != capability.denied.end())
    for (const auto& grant : denied->second)
      if (covers(grant)) return refused();

  const auto allowed = capability.allowed.find(command);
  if (allowed == capability.allowed.end()) return refused();
  std::vector<const Grant*> kept;
  for (const auto& grant : allowed->second)
    if (covers(grant)) kept.push_back(&grant);
  if (kept.empty()) return refused();
  return kept;
}

}  // namespace lumora::platform
