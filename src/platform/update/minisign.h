// minisign signatures: reading a public key and a signature file, and
// verifying data against them (Ed25519, the data itself or its BLAKE2b hash).
// A signature states the version it was signed for with a field
// "version:<text>" in its trusted comment (fields are separated by tabs or
// spaces), e.g. `minisign -S -t "version:0.4.0"`.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::platform::updater {

// Verifies `data` against a minisign signature text and the Base64 form of a
// minisign public key text. With `signed_version`, the trusted comment must
// state exactly that version.
std::expected<void, std::string> verify(std::span<const unsigned char> data, std::string_view signature_text,
                                        std::string_view pubkey_base64,
                                        std::optional<std::string_view> signed_version);

}  // namespace lumora::platform::updater
