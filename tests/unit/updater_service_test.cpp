#include "platform/updater.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace lumora::platform::updater {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b64;
  g_free(b64);
  return out;
}

fs::path key_path(const std::string& name) {
  return fs::path(LUMORA_SOURCE_DIR) / "tests/fixtures/minisign" / name;
}

// The configuration's form of a public key: Base64 of the .pub text, no padding.
std::string pubkey_setting(const std::string& name) {
  std::string out = base64(read_text(key_path(name + ".pub")));
  while (out.ends_with('=')) out.pop_back();
  return out;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Signs `data` with the real minisign tool; returns the signature file's text.
std::string minisign(const TempDir& dir, std::string_view data, const std::string& key, const std::string& comment,
                     bool legacy = false) {
  const fs::path file = dir.path / "data";
  const fs::path sig = dir.path / "data.minisig";
  write_text(file, data);
  fs::remove(sig);
  const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                              key_path(key + ".key").string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                              "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_text(sig);
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Flips one bit in the decoded second line (the signature record) of a signature text.
std::string flip_signature_bit(const std::string& signature_text) {
  std::istringstream in(signature_text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  gsize size = 0;
  guchar* raw = g_base64_decode(lines.at(1).c_str(), &size);
  std::string record(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  record.back() ^= 0x01;  // inside the 64-byte Ed25519 signature
  lines[1] = base64(record);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const std::string kNoVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::string other_version(const std::string& signed_for, const std::string& announced) {
  return "The update was signed for version " + signed_for + " but the update endpoint announced version " +
         announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

TEST(UpdaterVerify, ChecksSignaturesMadeByMinisign) {
  TempDir dir;
  const std::string package = "#!/bin/sh\necho new release\n" + std::string(100000, 'x');
  const std::string prehashed = minisign(dir, package, "test", "version:0.4.0");
  const std::string legacy = minisign(dir, package, "test", "version:0.4.0", true);
  const std::string among = minisign(dir, package, "test", "timestamp:1797250350\tfile:lumora-shell version:0.4.0");
  const std::string no_version = minisign(dir, package, "test", "timestamp:1797250350\tfile:lumora-shell");
  const std::string lookalike = minisign(dir, package, "test", "myversion:0.4.0 version:");
  const std::string older = minisign(dir, package, "test", "version:0.3.9");
  const std::string other_key = minisign(dir, package, "other", "version:0.4.0");
  const std::string empty_data = minisign(dir, "", "test", "version:0.4.0");

  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string pubkey;
    std::optional<std::string> version;
    std::string error;  // empty: verifies; else a part of the error text
    bool exact = false;
  };
  const std::string test_key = pubkey_setting("test");
  const Case cases[] = {
      {"prehashed", package, prehashed, test_key, "0.4.0", ""},
      {"legacy, not prehashed", package, legacy, test_key, "0.4.0", ""},
      {"version among other fields", package, among, test_key, "0.4.0", ""},
      {"empty package", "", empty_data, test_key, "0.4.0", ""},
      {"no version needed", package, no_version, test_key, std::nullopt, ""},
      {"padded public key", package, prehashed, base64(read_text(key_path("test.pub"))), "0.4.0", ""},
      {"CRLF line ends", package, replace_once(replace_once(prehashed, "\n", "\r\n"), "0.4.0\n", "0.4.0\r\n"),
       test_key, "0.4.0", ""},
      {"tampered data", package + "!", prehashed, test_key, "0.4.0", "does not match the package"},
      {"tampered data, legacy", "X" + package.substr(1), legacy, test_key, "0.4.0", "does not match the package"},
      {"tampered signature", package, flip_signature_bit(prehashed), test_key, "0.4.0", "does not match the package"},
      {"tampered trusted comment", package, replace_once(prehashed, "version:0.4.0", "version:0.4.1"), test_key,
       "0.4.1", "trusted comment does not match"},
      {"other key", package, other_key, test_key, "0.4.0", "signed with another key"},
      {"other key id in the public key", package, prehashed, pubkey_setting("other"), "0.4.0",
       "signed with another key"},
      {"no version field", package, no_version, test_key, "0.4.0", kNoVersion, true},
      {"only look-alike fields", package, lookalike, test_key, "0.4.0", kNoVersion, true},
      {"signed for another version", package, older, test_key, "0.4.0", other_version("0.3.9", "0.4.0"), true},
      {"announced with a prefix", package, prehashed, test_key, "v0.4.0", other_version("0.4.0", "v0.4.0"), true},
      {"garbage", package, "hello", test_key, "0.4.0", "update signature is not valid"},
      {"empty signature", package, "", test_key, "0.4.0", "update signature is not valid"},
      {"signature line not Base64", package, replace_once(prehashed, "RUR", "R*R"), test_key, "0.4.0",
       "update signature is not valid"},
      {"unknown algorithm", package, replace_once(prehashed, "RUR", "RVR"), test_key, "0.4.0",
       "unknown algorithm"},
      {"missing comment signature", package, prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1),
       test_key, "0.4.0", "update signature is not valid"},
      {"garbage public key", package, prehashed, "bm90IGEga2V5", "0.4.0", "public key is not valid"},
      {"public key not Base64", package, prehashed, "%%%%", "0.4.0", "public key is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(as_bytes(c.data), c.signature, c.pubkey,
                               c.version ? std::optional<std::string_view>(*c.version) : std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else if (result) {
      ADD_FAILURE() << "verified, expected: " << c.error;
    } else if (c.exact) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST(UpdaterFeed, ComparesVersionsAndPicksThePackage) {
  const auto current = *text::parse_semver("0.3.10");
  const std::string signature_text = "untrusted comment: x\nRUR...\ntrusted comment: version:0.4.0\nabc\n";
  auto feed = [&](std::string version, std::string target = "linux-x86_64") {
    return nlohmann::json{{"version", version},
                           {"notes", "Faster start"},
                           {"pub_date", "2026-12-01T00:00:00Z"},
                           {"platforms",
                            {{target, {{"url", "https://example.test/lumora-shell"},
                                       {"signature", base64(signature_text)}}}}}}
        .dump();
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> newer;  // the version of the expected update; nullopt: nothing newer
    std::string error;                 // part of the expected error text
  };
  auto without = [&](const char* field) {
    auto j = nlohmann::json::parse(feed("0.4.0"));
    j["platforms"]["linux-x86_64"].erase(field);
    return j.dump();
  };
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
    const auto result = parse_feed(c.body, current, "linux-x86_64");
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->has_value(), c.newer.has_value());
    if (!c.newer) continue;
    const Update& u = **result;
    EXPECT_EQ(u.version, *c.newer);
    EXPECT_EQ(u.current_version, "0.3.10");
    EXPECT_EQ(u.notes, "Faster start");
    EXPECT_EQ(u.date, "2026-12-01T00:00:00Z");
    EXPECT_EQ(u.target, "linux-x86_64");
    EXPECT_EQ(u.download_url, "https://example.test/lumora-shell");
    EXPECT_EQ(u.signature, signature_text);
    EXPECT_EQ(u.download_timeout.count(), 0);
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UpdaterReplaceFile, ReplacesAtomicallyWithMode0755) {
  struct Case {
    std::string name;
    std::optional<std::string> old_content;  // nullopt: the target does not exist yet
    std::string content;
  };
  const Case cases[] = {
      {"over an existing file", "old program, longer than the new one", "new program"},
      {"new file", std::nullopt, "new program"},
      {"empty content", "old", ""},
      {"binary content", "old", std::string("\x7f" "ELF\0\1\2\xff", 8) + std::string(300000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path / "lumora-shell";
    if (c.old_content) {
      write_text(target, *c.old_content);
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto result = replace_file(target, as_bytes(c.content));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_text(target), c.content);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"lumora-shell"});
  }
}

TEST(UpdaterReplaceFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<fs::path(const TempDir&)> prepare;  // returns the target
    bool needs_unprivileged = false;
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir& d) { return d.path / "gone" / "lumora-shell"; }},
      {"target is a folder that cannot be replaced",
       [](const TempDir& d) {
         fs::create_directories(d.path / "lumora-shell" / "inside");
         return d.path / "lumora-shell";
       }},
      {"read-only folder",
       [](const TempDir& d) {
         write_text(d.path / "lumora-shell", "old program");
         fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec);
         return d.path / "lumora-shell";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && geteuid() == 0) continue;  // root writes into read-only folders
    TempDir dir;
    const fs::path target = c.prepare(dir);
    const auto before = fs::exists(dir.path) ? dir.entries() : std::vector<std::string>{};
    const bool was_file = fs::is_regular_file(target);
    const auto result = replace_file(target, as_bytes("new program"));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(target.parent_path().string()), std::string::npos) << result.error();
    EXPECT_EQ(dir.entries(), before);
    if (was_file) EXPECT_EQ(read_text(target), "old program");
    if (fs::is_directory(target)) EXPECT_TRUE(fs::exists(target / "inside"));
  }
}

struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (saved) setenv(name.c_str(), saved->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(UpdaterInstallTarget, TheAppImagePathOnlyWhenThisProgramRunsFromItsImage) {
  const fs::path running = "/tmp/.mount_LumoraAb12/usr/bin/lumora-shell";
  struct Case {
    std::string name;
    const char* appimage;
    const char* appdir;
    fs::path expected;
  };
  const Case cases[] = {
      {"started by the AppImage runtime", "/opt/apps/Lumora.AppImage", "/tmp/.mount_LumoraAb12",
       "/opt/apps/Lumora.AppImage"},
      {"image folder with a trailing slash", "/opt/apps/Lumora.AppImage", "/tmp/.mount_LumoraAb12/",
       "/opt/apps/Lumora.AppImage"},
      {"inherited APPIMAGE without APPDIR", "/opt/apps/Other.AppImage", nullptr, running},
      {"inherited pair of another program", "/opt/apps/Other.AppImage", "/tmp/.mount_OtherXy34", running},
      {"another image whose folder name is a prefix", "/opt/apps/Other.AppImage", "/tmp/.mount_Lumora", running},
      {"APPDIR is the executable itself", "/opt/apps/Other.AppImage", running.c_str(), running},
      {"empty APPIMAGE", "", "/tmp/.mount_LumoraAb12", running},
      {"empty APPDIR", "/opt/apps/Lumora.AppImage", "", running},
      {"neither", nullptr, nullptr, running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_install_target(c.appimage, c.appdir, running), c.expected);
  }
  // The environment's pair, over the real running executable.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  {
    ScopedEnv image("APPIMAGE", "/opt/apps/Lumora.AppImage");
    ScopedEnv folder("APPDIR", exe.parent_path().c_str());
    EXPECT_EQ(install_target(), fs::path("/opt/apps/Lumora.AppImage"));
  }
  for (const char* value : {static_cast<const char*>(nullptr), "", "/opt/apps/Other.AppImage"}) {
    ScopedEnv image("APPIMAGE", value);
    ScopedEnv folder("APPDIR", nullptr);
    const fs::path target = install_target();
    EXPECT_EQ(target.filename(), "unit_tests");
    EXPECT_TRUE(fs::equivalent(target, "/proc/self/exe"));
  }
}

TEST(UpdaterReplaceFile, RemovesOnlyTheLeftoversOfKilledInstalls) {
  TempDir dir;
  const fs::path target = dir.path / "lumora-shell";
  write_text(target, "old program");
  const std::vector<std::string> leftovers = {".lumora-shell.update-Ab12Cd", ".lumora-shell.update-zzzzzz"};
  for (const auto& name : leftovers) write_text(dir.path / name, "half a progr");
  const std::vector<std::string> others = {
      ".lumora-shell.update-Ab12C",     // one character short
      ".lumora-shell.update-Ab12Cd7",   // one too many
      ".lumora-shell.update-Ab1.Cd",    // not mkostemp's characters
      ".lumora-shell.updatE-Ab12Cd",
      "lumora-shell.update-Ab12Cd",     // no leading dot
      ".other-tool.update-Ab12Cd",      // another program's temporary file
      "notes.txt",
  };
  for (const auto& name : others) write_text(dir.path / name, "keep");
  fs::create_directory(dir.path / ".lumora-shell.update-Folder");
  write_text(dir.path / ".lumora-shell.update-Folder" / "inside", "keep");
  write_text(dir.path / "linked", "keep");
  fs::create_symlink(dir.path / "linked", dir.path / ".lumora-shell.update-Link01");

  const auto result = replace_file(target, as_bytes("new program"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_text(target), "new program");
  std::vector<std::string> expected = others;
  expected.insert(expected.end(), {"lumora-shell", ".lumora-shell.update-Folder", "linked", ".lumora-shell.update-Link01"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  EXPECT_EQ(read_text(dir.path / ".lumora-shell.update-Folder" / "inside"), "keep");
  EXPECT_EQ(read_text(dir.path / "linked"), "keep");
}

Context context_with(nlohmann::json settings) {
  Context context;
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
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
  Context no_settings;
  EXPECT_FALSE(Updater::make(no_settings, std::chrono::seconds(30)).has_value());
}

TEST(UpdaterInstall, VerifiesAgainThenReplacesTheAppImage) {
  TempDir dir;
  const std::string package = "#!/bin/sh\necho 0.4.0\n";
  Update update;
  update.version = "0.4.0";
  update.signature = minisign(dir, package, "test", "version:0.4.0");
  const fs::path appimage = dir.path / "Lumora.AppImage";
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
  const Updater strict = updater_with(true);
  const Updater lenient = updater_with(false);
  Update announced_other = update;
  announced_other.version = "0.5.0";

  struct Case {
    std::string name;
    const Updater* updater;
    const Update* update;
    std::string bytes;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"tampered package", &strict, &update, package + "rm -rf ~\n", "does not match the package"},
      {"signed for another version", &strict, &announced_other, package, other_version("0.4.0", "0.5.0")},
      {"another version without the requirement", &lenient, &announced_other, package, ""},
      {"verified", &strict, &update, package, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(appimage, "old program");
    fs::permissions(appimage, fs::perms::owner_read | fs::perms::owner_write);
    const auto result = c.updater->install(*c.update, as_bytes(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(read_text(appimage), c.bytes);
      EXPECT_EQ(mode_of(appimage), 0755u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      EXPECT_EQ(read_text(appimage), "old program");
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Lumora.AppImage", "data", "data.minisig"}));
  }
}

}  // namespace
}  // namespace lumora::platform::updater
