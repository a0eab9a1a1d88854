// The built-in page scripts whose hashes the built-in pages' policy lists,
// and how a hash is written. Shared by the generator of the page table and
// by the tests that check the table and the served policy against the files.
#pragma once

#include <glib.h>

#include <array>
#include <string>
#include <string_view>

namespace lumora::page_scripts {

// In the order of the policy's hash sources.
inline constexpr std::array<std::string_view, 4> NAMES = {"dialog.js", "about.js", "index.js", "splash.js"};

// "'sha256-" + the standard Base64 of the SHA-256 digest of `bytes` + "'".
inline std::string sha256_source(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

}  // namespace lumora::page_scripts
