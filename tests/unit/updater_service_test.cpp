/*
 * Checks Updater::make against a table of updater settings, and Updater::replace_program against a
 * real AppImage file in a temporary folder. Each context comes from context_with, which fixes the
 * running version at 0.3.10 and places the settings under the "updater" plugin key. The install
 * test signs a small script with the minisign helper and points APPIMAGE and APPDIR at the test's
 * files. It then checks that each failure leaves the old file untouched, while a success replaces
 * its content and makes it executable.
 */
#include "platform/update/updater.h"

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

Context context_with(nlohmann::json settings) {
  Context context;
  // Dereferenced without a check, since the literal is a valid version; version_text holds the
  // same text.
  context.package.version = *text::parse_semver("0.3.10");
  context.version_text = "0.3.10";
  context.plugins["updater"] = std::move(settings);
  return context;
}

TEST(UpdaterMake, ReadsTheSettings) {
  const std::string key = pubkey_setting("test");
  const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    std::string name;
    nlohmann::json settings;
    std::string error;  // empty: made; else the text or a part of it
  };
  // Only the first endpoint counts: the two-endpoint case fails as insecure even though its second
  // endpoint uses https.
  const Case cases[] = {
      {"https endpoint", {{"endpoints", {"https://updates.example/desktop/latest.json"}}, {"pubkey", key}}, ""},
      {"first of several endpoints is used",
       {{"endpoints", {"http://updates.example/desktop/latest.json", "https://updates.example/desktop/latest.json"}},
        {"pubkey", key}},
       insecure},
      {"http endpoint", {{"endpoints", {"http://updates.example/desktop/latest.json"}}, {"pubkey", key}}, insecure},
      {"no scheme", {{"endpoints", {"updates.example/desktop/latest.json"}}, {"pubkey", key}}, insecure},
      {"no endpoints", {{"pubkey", key}}, "names no endpoint"},
      {"empty endpoint list", {{"endpoints", nlohmann::json::array()}, {"pubkey", key}}, "names no endpoint"},
      {"no public key", {{"endpoints", {"https://updates.example/desktop/latest.json"}}}, "no public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = Updater::make(context_with(c.settings), std::chrono::seconds(30));
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value()) << made.error();
    } else if (made) {
      ADD_FAILURE() << "made, expected: " << c.error;
    } else {
      // Errors are matched as substrings, so a case may give only part of the message.
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
  Context no_settings;
  // A context with no "updater" plugin entry makes no updater.
  EXPECT_FALSE(Updater::make(no_settings, std::chrono::seconds(30)).has_value());
}

TEST(UpdaterInstall, VerifiesAgainThenReplacesTheAppImage) {
  TempDir dir;
  const std::string package = "#!/bin/sh\necho 0.4.0\n";
  Update update;
  update.version = "0.4.0";
  // The trusted comment "version:0.4.0" is the signed version that replace_program compares with
  // the announced one.
  update.signature = minisign(dir, package, "test", "version:0.4.0");
  const fs::path appimage = dir.path / "Lumora.AppImage";
  // ScopedEnv restores both variables when the test ends.
  ScopedEnv env("APPIMAGE", appimage.c_str());
  // As the AppImage runtime starts it: from inside the image's folder.
  ScopedEnv folder("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str());

  auto updater_with = [&](bool require) {
    auto made = Updater::make(context_with({{"endpoints", {"https://updates.example/desktop/latest.json"}},
                                            {"pubkey", pubkey_setting("test")},
                                            {"requireSignedVersion", require}}),
                              std::chrono::seconds(30));
    EXPECT_TRUE(made.has_value());
    return *made;
  };
  // `strict` requires the signature to state the version it was signed for; `lenient` does not.
  const Updater strict = updater_with(true);
  const Updater lenient = updater_with(false);
  // Its announced version differs from the version in its signature.
  Update announced_other = update;
  announced_other.version = "0.5.0";

  struct Case {
    std::string name;
    const Updater* updater;
    const Update* update;
    std::string bytes;
    std::string error;  // empty: installed
  };
  // Each failing case has one cause: the tampered case changes only the bytes, and the
  // other-version case only the announced version, which the lenient updater accepts.
  const Case cases[] = {
      {"tampered package", &strict, &update, package + "rm -rf ~\n", "does not match the package"},
      {"signed for another version", &strict, &announced_other, package, other_version("0.4.0", "0.5.0")},
      {"another version without the requirement", &lenient, &announced_other, package, ""},
      {"verified", &strict, &update, package, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same old file without execute permission, so the 0755 check can
    // pass only if replace_program set it.
    write_text(appimage, "old program");
    fs::permissions(appimage, fs::perms::owner_read | fs::perms::owner_write);
    // as_bytes views c.bytes, which outlives the call.
    const auto result = c.updater->replace_program(*c.update, as_bytes(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(read_text(appimage), c.bytes);
      EXPECT_EQ(mode_of(appimage), 0755u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      EXPECT_EQ(read_text(appimage), "old program");
    }
    // After either outcome no temporary or backup file may remain; "data" and "data.minisig" are
    // left by the minisign helper.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Lumora.AppImage", "data", "data.minisig"}));
  }
}

}  // namespace
}  // namespace lumora::platform::updater
