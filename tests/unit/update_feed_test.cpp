/*
 * Feeds parse_feed a table of feed bodies for the running version 0.3.10 and the target
 * linux-x86_64, and checks each of its three outcomes: an error naming the problem, success with
 * nothing newer, or an Update carrying the feed's fields. Bodies come from a local lambda that
 * builds JSON, altered where needed by the base64 and replace_once helpers of updater_fixtures.h.
 * The cases pin that versions compare as semantic versions rather than as text. They also pin that
 * anything after the JSON object except white space makes the body invalid.
 */
#include "platform/update/update_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "updater_fixtures.h"

namespace lumora::platform::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterFeed, ComparesVersionsAndPicksThePackage) {
  // Dereferenced without a check; the literal is a valid semantic version.
  const auto current = *text::parse_semver("0.3.10");
  // Only the Base64 of this text goes into the feed, and the Update is expected to hold this
  // decoded text again.
  const std::string signature_text = "untrusted comment: x\nRUR...\ntrusted comment: version:0.4.0\nabc\n";
  // Builds a body with one package for `target`; every other field except the version is constant,
  // so the assertions below compare them as literals.
  auto feed = [&](std::string version, std::string target = "linux-x86_64") {
    return nlohmann::json{{"version", version},
                           {"notes", "Faster start"},
                           {"pub_date", "2026-12-01T00:00:00Z"},
                           {"platforms",
                            {{target, {{"url", "https://example.test/lumora-shell"},
                                       {"signature", base64(signature_text)}}}}}}
        .dump();
  };
  // A case expects an error exactly when `error` is non-empty; `newer` is checked only otherwise.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> newer;  // the version of the expected update; nullopt: nothing newer
    std::string error;                 // part of the expected error text
  };
  // Removes one field from the linux-x86_64 package of an otherwise valid 0.4.0 feed.
  auto without = [&](const char* field) {
    auto j = nlohmann::json::parse(feed("0.4.0"));
    j["platforms"]["linux-x86_64"].erase(field);
    return j.dump();
  };
  // "0.3.2" is greater than "0.3.10" as text but older as a version; build metadata does not
  // count; a pre-release of 0.3.10 sorts before it; and a missing package is an error only when
  // the feed's version is newer, as the windows-only 0.3.9 case shows.
  const Case cases[] = {
      {"newer minor", feed("0.4.0"), "0.4.0", ""},
      {"newer patch, numerically", feed("0.3.11"), "0.3.11", ""},
      {"leading v kept as given", feed("v0.4.0"), "v0.4.0", ""},
      {"pre-release of the next patch", feed("0.3.11-beta.1"), "0.3.11-beta.1", ""},
      {"equal", feed("0.3.10"), std::nullopt, ""},
      {"equal but for build metadata", feed("0.3.10+build.7"), std::nullopt, ""},
      {"older, though greater as text", feed("0.3.2"), std::nullopt, ""},
      {"older major", feed("0.2.99"), std::nullopt, ""},
      {"pre-release of the running version", feed("0.3.10-rc.1"), std::nullopt, ""},
      {"older and no package for us", feed("0.3.9", "windows-x86_64"), std::nullopt, ""},
      {"no package for this platform", feed("0.4.0", "windows-x86_64"), std::nullopt,
       "no package for linux-x86_64"},
      {"not JSON", "<html>502</html>", std::nullopt, "not a JSON object"},
      {"JSON but not an object", "[1,2]", std::nullopt, "not a JSON object"},
      {"white space after the object", feed("0.4.0") + " \n\t\r", "0.4.0", ""},
      {"more after the object", feed("0.4.0") + " x", std::nullopt, "not a JSON object"},
      {"a NUL and more after the object", feed("0.4.0") + std::string("\0junk", 5), std::nullopt, "not a JSON object"},
      {"a NUL after the object", feed("0.4.0") + std::string(" \0", 2), std::nullopt, "not a JSON object"},
      {"no version", R"({"platforms":{}})", std::nullopt, "states no version"},
      {"version not semver", feed("latest"), std::nullopt, "not a semantic version"},
      {"no platforms", R"({"version":"0.4.0"})", std::nullopt, "lists no platforms"},
      {"no url", without("url"), std::nullopt, "lacks its url or signature"},
      {"no signature", without("signature"), std::nullopt, "lacks its url or signature"},
      {"signature not Base64", replace_once(feed("0.4.0"), base64(signature_text), "not base64!"), std::nullopt,
       "not valid Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer result fails on a malformed feed, and the optional inside it is empty when nothing
    // newer is offered.
    const auto result = parse_feed(c.body, current, "linux-x86_64");
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->has_value(), c.newer.has_value());
    if (!c.newer) continue;
    // Two dereferences: first the result, then the optional Update.
    const Update& u = **result;
    EXPECT_EQ(u.version, *c.newer);
    EXPECT_EQ(u.current_version, "0.3.10");
    EXPECT_EQ(u.notes, "Faster start");
    EXPECT_EQ(u.date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(u.target, "linux-x86_64");
    EXPECT_EQ(u.download_url, "https://example.test/lumora-shell");
    // Compared with the raw text, so parse_feed must have decoded the Base64 signature.
    EXPECT_EQ(u.signature, signature_text);
    // parse_feed leaves the download timeout at zero.
    EXPECT_EQ(u.download_timeout.count(), 0);
  }
}

}  // namespace
}  // namespace lumora::platform::updater
