/*
 * Checks that verify accepts package bytes only when a minisign signature over them matches the
 * given public key and, if a version is asked for, the signed trusted comment carries exactly that
 * version. The test signs one package in several ways with the fixture helper minisign, varying
 * the key, the trusted comment and the legacy flag. It then runs every row of a case table through
 * verify. A row with an empty error must verify. Otherwise verify must fail, and the row's exact
 * flag chooses whether the error text is compared whole or searched for as a substring.
 */
#include "platform/update/minisign.h"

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

TEST(UpdaterVerify, ChecksSignaturesMadeByMinisign) {
  TempDir dir;
  const std::string package = "#!/bin/sh\necho new release\n" + std::string(100000, 'x');
  const std::string prehashed = minisign(dir, package, "test", "version:0.4.0");
  // The extra true makes a legacy, not prehashed, signature, which the table expects to verify
  // just as well.
  const std::string legacy = minisign(dir, package, "test", "version:0.4.0", true);
  const std::string among = minisign(dir, package, "test", "timestamp:1797250350\tfile:lumora-shell version:0.4.0");
  const std::string no_version = minisign(dir, package, "test", "timestamp:1797250350\tfile:lumora-shell");
  // Neither field here is a version field with a value, so verify is expected to report kNoVersion
  // rather than read 0.4.0 from myversion.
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
    // When set, the whole error text must equal error; when clear, error only has to occur
    // somewhere inside it.
    bool exact = false;
  };
  const std::string test_key = pubkey_setting("test");
  // Versions compare as plain text: in the prefix row the comment says 0.4.0 and the caller asks
  // for v0.4.0, so the expected error is other_version("0.4.0", "v0.4.0").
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
    // A missing version is passed as nullopt, which the no-version-needed row shows skips the
    // trusted comment's version check.
    const auto result = verify(as_bytes(c.data), c.signature, c.pubkey,
                               c.version ? std::optional<std::string_view>(*c.version) : std::nullopt);
    if (c.error.empty()) {
      // gtest streams the message only when the check fails, so error() is read only when there is
      // an error.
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

}  // namespace
}  // namespace lumora::platform::updater
