/*
 * Reads the update feed's JSON into an Update for this machine's platform key. A version that is
 * not newer ends the reading with an empty result before any platform entry is looked at. Every
 * other failure is returned as a message that names the part of the feed at fault.
 */
#include "platform/update/update_feed.h"

#include <glib.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "text/base64.h"
#include "text/json.h"

namespace lumora::platform::updater {

std::string target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  // For architectures not listed above, the key is taken at run time from uname's machine field.
  struct utsname name {};
  uname(&name);
  return std::string("linux-") + name.machine;
#endif
}

CheckResult parse_feed(std::string_view body, const text::SemVer& current, std::string_view target) {
  const nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
  // The JSON is parsed without exceptions, so bad JSON shows up as a discarded value. The
  // text::read_stopped_at_nul check also rejects the body.
  if (feed.is_discarded() || !feed.is_object() || text::read_stopped_at_nul(body)) return std::unexpected("the update feed is not a JSON object");
  auto text_field = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = text_field(feed, "version");
  if (!version) return std::unexpected("the update feed states no version");
  std::string_view comparable = *version;
  // The 'v' is dropped only for the comparison; Update.version keeps the feed's text. So "v0.4.0"
  // is compared as 0.4.0 and stored as "v0.4.0".
  if (comparable.starts_with('v')) comparable.remove_prefix(1);
  const auto offered = text::parse_semver(comparable);
  if (!offered)
    return std::unexpected("the update feed's version \"" + *version + "\" is not a semantic version: " +
                           offered.error());
  // Equal or older versions are a success with no update, not an error.
  if (*offered <= current) return std::optional<Update>{};

  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return std::unexpected("the update feed lists no platforms");
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected("the update feed offers no package for " + std::string(target));
  const auto url = text_field(*entry, "url");
  const auto signature = text_field(*entry, "signature");
  if (!url || !signature)
    return std::unexpected("the update feed's entry for " + std::string(target) + " lacks its url or signature");
  // Only the URL's syntax is checked here; https_get refuses any scheme but https when the
  // download starts.
  if (!g_uri_is_valid(url->c_str(), G_URI_FLAGS_NONE, nullptr))
    return std::unexpected("the update feed's package URL for " + std::string(target) + " is not valid: " + *url);
  // The feed carries the .minisig file in Base64. The decoded text is what minisign's verify later
  // parses line by line.
  auto signature_text = text::decode_base64(*signature);
  if (!signature_text)
    return std::unexpected("the update feed's signature for " + std::string(target) +
                           " is not valid Base64: " + signature_text.error());

  Update update;
  update.version = *version;
  update.current_version = current.to_string();
  // Notes and date are optional and become empty strings when missing or not strings.
  update.notes = text_field(feed, "notes").value_or("");
  update.date = text_field(feed, "pub_date").value_or("");
  update.target = std::string(target);
  update.download_url = *url;
  update.signature = std::move(*signature_text);
  return update;
}

}  // namespace lumora::platform::updater
