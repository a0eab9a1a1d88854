#include "platform/update/tls_trust.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace lumora::platform::tls_trust {
namespace {

// The process's default trust database, once shared, judges a chain for a
// server exactly as the TLS backend's own default database does: the same
// anchors, and the server's name carried through.
TEST(SharedSystemTrust, VerifiesAsTheBackendsOwnDatabase) {
  GTlsBackend* backend = g_tls_backend_get_default();
  ASSERT_TRUE(g_tls_backend_supports_tls(backend));
  share_system_trust();
  share_system_trust();  // a second call changes nothing
  GTlsDatabase* shared = g_tls_backend_get_default_database(backend);
  GTlsDatabase* own = G_TLS_BACKEND_GET_INTERFACE(backend)->get_default_database(backend);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(G_OBJECT_TYPE(shared), G_OBJECT_TYPE(own));

  GError* error = nullptr;
  GTlsCertificate* self_signed =
      g_tls_certificate_new_from_file(LUMORA_SOURCE_DIR "/tests/fixtures/tls/cert.pem", &error);
  ASSERT_NE(self_signed, nullptr) << (error ? error->message : "");

  struct Case {
    const char* server;  // what the connection was made to
    GTlsCertificateFlags expected;
  };
  const Case cases[] = {
      {"localhost", G_TLS_CERTIFICATE_UNKNOWN_CA},
      {"127.0.0.1", G_TLS_CERTIFICATE_UNKNOWN_CA},
      {"updates.example.org",
       static_cast<GTlsCertificateFlags>(G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    GSocketConnectable* identity = g_network_address_new(c.server, 443);
    const auto verify = [&](GTlsDatabase* database) {
      GError* e = nullptr;
      const GTlsCertificateFlags flags = g_tls_database_verify_chain(
          database, self_signed, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &e);
      EXPECT_EQ(e, nullptr) << e->message;
      g_clear_error(&e);
      return flags;
    };
    const GTlsCertificateFlags by_shared = verify(shared);
    EXPECT_EQ(by_shared, verify(own));
    EXPECT_EQ(by_shared, c.expected);
    g_object_unref(identity);
  }
  g_object_unref(self_signed);
  g_object_unref(own);
  g_object_unref(shared);
}

}  // namespace
}  // namespace lumora::platform::tls_trust
