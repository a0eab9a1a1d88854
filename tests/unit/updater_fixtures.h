// Helpers of the updater's unit tests: temporary folders, files, keys and
// signatures made with the real minisign tool.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform::updater {

namespace fs = std::filesystem;

// Binary mode keeps every byte, including CR and NUL, unchanged.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete once this returns.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string base64(std::string_view bytes) {
  // g_base64_encode returns a newly allocated string that must be released with g_free, hence the
  // copy into a std::string first.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = b64;
  g_free(b64);
  return out;
}

inline fs::path key_path(const std::string& name) {
  // LUMORA_SOURCE_DIR must be defined when compiling; the key files are read from the source
  // tree's fixture folder.
  return fs::path(LUMORA_SOURCE_DIR) / "tests/fixtures/minisign" / name;
}

// The configuration's form of a public key: Base64 of the .pub text, no padding.
inline std::string pubkey_setting(const std::string& name) {
  // The padding is stripped, e.g. a 5-byte .pub text encodes to 8 characters ending in one '=' and
  // becomes 7.
  std::string out = base64(read_text(key_path(name + ".pub")));
  while (out.ends_with('=')) out.pop_back();
  return out;
}

// The span views the storage of `text`, so the caller must keep that string alive while the span
// is used.
inline std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's in place and creates the folder, so the template must be a
    // writable buffer.
    std::string templ = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The owner's permissions are added back first so a folder whose permissions were narrowed can
    // still be removed, and errors are ignored so the destructor does not throw.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Only direct entries are listed, and they are sorted so tests can compare them with a fixed
    // vector.
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Signs `data` with the real minisign tool; returns the signature file's text.
inline std::string minisign(const TempDir& dir, std::string_view data, const std::string& key, const std::string& comment,
                     bool legacy = false) {
  // Both files have fixed names in `dir`, so each call overwrites the previous ones.
  const fs::path file = dir.path / "data";
  const fs::path sig = dir.path / "data.minisig";
  write_text(file, data);
  // Removing the old signature first means a failed run cannot leave a stale one to be read back.
  fs::remove(sig);
  // Every path and the comment are wrapped in single quotes for the shell, so none of them may
  // contain one; -t sets the trusted comment, such as "version:0.4.0" in the install test.
  const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                              key_path(key + ".key").string() + "' -m '" + file.string() + "' -x '" + sig.string() +
                              "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
  // A failing command is recorded as a test failure, but the function still returns whatever the
  // signature file holds.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_text(sig);
}

inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A missing `from` fails the test and the text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Flips one bit in the decoded second line (the signature record) of a signature text.
inline std::string flip_signature_bit(const std::string& signature_text) {
  std::istringstream in(signature_text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  gsize size = 0;
  // `lines.at(1)` is the second line and throws if the text has fewer than two lines.
  guchar* raw = g_base64_decode(lines.at(1).c_str(), &size);
  std::string record(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  // Flips the lowest bit of the record's last byte.
  record.back() ^= 0x01;  // inside the 64-byte Ed25519 signature
  lines[1] = base64(record);
  std::string out;
  // Every line gets a newline, so the result ends with one even if the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline const std::string kNoVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Builds the expected mismatch message, e.g. other_version("0.4.0", "0.5.0") in the install test.
inline std::string other_version(const std::string& signed_for, const std::string& announced) {
  return "The update was signed for version " + signed_for + " but the update endpoint announced version " +
         announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  // Saves the earlier value, if there is one, then sets `value`, or unsets the variable when
  // `value` is null.
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // Restores the earlier state exactly: either the saved value or no variable at all.
    if (saved) setenv(name.c_str(), saved->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

}  // namespace lumora::platform::updater
