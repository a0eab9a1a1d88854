/*
 * Checks data against a minisign signature before an update is accepted. It reads the
 * Base64-wrapped public key text and the four-line signature text into fixed-size records, and
 * refuses the signature when its key id differs from the key's. It then checks the Ed25519
 * signature over the data (or over the data's BLAKE2b digest), then the signature over the trusted
 * comment, and last, when asked, the "version:" field of that comment. Each step returns its own
 * error text and stops there, so later checks run only on input that passed the earlier ones.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/try.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace lumora::platform::updater {

namespace {

// Both the public key record and the signature record carry a key id of this many bytes, right
// after their two-byte algorithm tag.
constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdSize> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed is set for the "ED" tag, in which case the signature covers the BLAKE2b digest of the
// data rather than the data itself.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdSize> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, but
// empty lines inside are kept: "a\r\n\nb\n" gives "a", "", "b". Empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key id as minisign prints it: the 8 bytes as a little-endian number in hex.
std::string key_id_hex(const std::array<unsigned char, kKeyIdSize>& id) {
  std::string out;
  // Counts i from 7 down to 0, so the last byte is written first.
  for (auto i = id.size(); i-- > 0;) text::append_hex(out, id[i]);
  return out;
}

// Puts `what` in front of the Base64 error, so the caller's message says which part could not be
// decoded.
std::expected<std::string, std::string> decode(std::string_view what, std::string_view b64) {
  auto bytes = text::decode_base64(b64);
  if (!bytes) return std::unexpected(std::string(what) + " is not valid Base64: " + bytes.error());
  return bytes;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view pubkey_base64) {
  const std::string prefix = "the update public key is not valid: ";
  std::string padded(pubkey_base64);
  while (padded.size() % 4 != 0) padded += '=';
  auto text = decode("its text", padded);
  if (!text) return std::unexpected(prefix + text.error());
  const auto lines = lines_of(*text);
  // Only the first two lines are read. The first must be the untrusted comment, and the second
  // holds the Base64 key record.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(prefix + "it is not a minisign public key");
  auto record = decode("its key line", lines[1]);
  if (!record) return std::unexpected(prefix + record.error());
  // The record must be the tag "Ed", then the 8-byte id, then the 32-byte Ed25519 key: 42 bytes
  // exactly.
  if (record->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || record->compare(0, 2, "Ed") != 0)
    return std::unexpected(prefix + "it is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.id.data(), record->data() + 2, kKeyIdSize);
  std::memcpy(key.key.data(), record->data() + 2 + kKeyIdSize, key.key.size());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view signature_text) {
  const std::string prefix = "the update signature is not valid: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto lines = lines_of(signature_text);
  // Lines, in order: the untrusted comment, the signature record, the trusted comment, and the
  // global signature. Anything past the fourth line is ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(prefix + "it is not a minisign signature");
  auto record = decode("its signature line", lines[1]);
  if (!record) return std::unexpected(prefix + record.error());
  // The record must be 74 bytes: the 2-byte tag, the 8-byte key id and the 64-byte signature. The
  // tag is only judged after this length check.
  if (record->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
    return std::unexpected(prefix + "its signature line has the wrong length");
  Signature sig;
  if (record->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (record->compare(0, 2, "Ed") != 0) return std::unexpected(prefix + "it uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), record->data() + 2, kKeyIdSize);
  std::memcpy(sig.signature.data(), record->data() + 2 + kKeyIdSize, sig.signature.size());
  // The trusted comment is kept without its "trusted comment: " prefix. These are the exact bytes
  // that the global signature covers, together with the signature.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = decode("its comment signature line", lines[3]);
  if (!global) return std::unexpected(prefix + global.error());
  if (global->size() != crypto_sign_BYTES)
    return std::unexpected(prefix + "its comment signature line has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

// The value of the "version:" field of a trusted comment; nothing when absent or empty.
std::optional<std::string_view> signed_version_of(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // Fields are split on spaces and tabs. The first field that starts with "version:" and has
    // text after it wins; a bare "version:" is skipped and the search goes on. For example,
    // "timestamp:1\tversion:0.4.0" gives "0.4.0".
    if (field.starts_with(kField) && field.size() > kField.size()) return field.substr(kField.size());
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> verify(std::span<const unsigned char> data, std::string_view signature_text,
                                        std::string_view pubkey_base64,
                                        std::optional<std::string_view> signed_version) {
  // sodium_init returns 1 when it has already run, so only a negative result counts as failure. It
  // must come before any other libsodium call.
  if (sodium_init() < 0) return std::unexpected("the signature library cannot be initialised");
  LUMORA_TRY(key, parse_public_key(pubkey_base64));
  LUMORA_TRY(sig, parse_signature(signature_text));
  // Ids are compared before any signature work. A mismatch is reported with both ids in hex.
  if (sig.key_id != key.id)
    return std::unexpected("the update was signed with another key (key id " + key_id_hex(sig.key_id) +
                           ", expected " + key_id_hex(key.id) + ")");

  int ok;
  if (sig.prehashed) {
    // Holds the 64-byte BLAKE2b digest of the data, taken without a key, as the "ED" form signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected("the update signature does not match the package");

  // The global signature covers the 64 signature bytes followed by the trusted comment. Without
  // this check, the trusted comment, and so its version field, could be changed freely.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected("the update signature's trusted comment does not match its comment signature");

  if (signed_version) {
    const auto stated = signed_version_of(sig.trusted_comment);
    if (!stated)
      return std::unexpected(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    // The strings are compared as they are, not as versions: "v0.4.0" and "0.4.0" do not match.
    if (*stated != *signed_version)
      return std::unexpected("The update was signed for version " + std::string(*stated) +
                             " but the update endpoint announced version " + std::string(*signed_version) +
                             ". The endpoint response may have been tampered with to force installing a different "
                             "release.");
  }
  return {};
}

}  // namespace lumora::platform::updater
