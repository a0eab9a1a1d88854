/*
 * Installs, once per process, a GTlsDatabase type as the TLS backend's default database. It holds
 * no certificates of its own, and each of its three lookups fetches the backend's own default
 * database through the backend interface and asks it the same question. When that database cannot
 * be had, verification reports a generic certificate error and lookups return null, with a TLS
 * error set.
 */
#include "platform/update/tls_trust.h"

#include <gio/gio.h>

namespace {

// The backend's own default database, not g_tls_backend_get_default_database():
// once shared, that is ours. The backend makes it once and keeps it.
GTlsDatabase* system_trust() {
  GTlsBackend* backend = g_tls_backend_get_default();
  auto* backend_interface = G_TLS_BACKEND_GET_INTERFACE(backend);
  // Calls the backend interface's function directly. This is null when the backend does not
  // provide one. ask_system_trust drops a reference on the result after every question.
  return backend_interface->get_default_database ? backend_interface->get_default_database(backend) : nullptr;
}

// Asks the system trust, or fails as `failed` with an error when there is none.
template <typename Result, typename Ask>
Result ask_system_trust(GError** error, Result failed, Ask ask) {
  GTlsDatabase* trust = system_trust();
  if (!trust) {
    g_set_error_literal(error, G_TLS_ERROR, G_TLS_ERROR_MISC, "the system's trusted certificates cannot be read");
    return failed;
  }
  Result result = ask(trust);
  g_object_unref(trust);
  return result;
}

}  // namespace

// Not a database of the backend's type, so connections that start out with it
// get no copy of the anchors of their own.
extern "C" {

// The instance holds no state, so every question goes to the system trust.
struct LumoraSharedTrust {
  GTlsDatabase parent;
};
struct LumoraSharedTrustClass {
  GTlsDatabaseClass parent;
};
G_DEFINE_TYPE(LumoraSharedTrust, lumora_shared_trust, G_TYPE_TLS_DATABASE)

static GTlsCertificateFlags lumora_shared_trust_verify_chain(GTlsDatabase*, GTlsCertificate* chain,
                                                             const gchar* purpose, GSocketConnectable* identity,
                                                             GTlsInteraction* interaction,
                                                             GTlsDatabaseVerifyFlags flags, GCancellable* cancellable,
                                                             GError** error) {
  // With no system trust, the chain comes back flagged with a generic error and is not trusted.
  return ask_system_trust(error, G_TLS_CERTIFICATE_GENERIC_ERROR, [&](GTlsDatabase* trust) {
    return g_tls_database_verify_chain(trust, chain, purpose, identity, interaction, flags, cancellable, error);
  });
}

static GTlsCertificate* lumora_shared_trust_lookup_issuer(GTlsDatabase*, GTlsCertificate* certificate,
                                                          GTlsInteraction* interaction,
                                                          GTlsDatabaseLookupFlags flags, GCancellable* cancellable,
                                                          GError** error) {
  return ask_system_trust(error, static_cast<GTlsCertificate*>(nullptr), [&](GTlsDatabase* trust) {
    return g_tls_database_lookup_certificate_issuer(trust, certificate, interaction, flags, cancellable, error);
  });
}

static GList* lumora_shared_trust_lookup_issued_by(GTlsDatabase*, GByteArray* issuer_raw_dn,
                                                   GTlsInteraction* interaction, GTlsDatabaseLookupFlags flags,
                                                   GCancellable* cancellable, GError** error) {
  return ask_system_trust(error, static_cast<GList*>(nullptr), [&](GTlsDatabase* trust) {
    return g_tls_database_lookup_certificates_issued_by(trust, issuer_raw_dn, interaction, flags, cancellable, error);
  });
}

static void lumora_shared_trust_init(LumoraSharedTrust*) {}

// Only these three virtual functions are overridden; the rest keep GTlsDatabase's own behaviour.
static void lumora_shared_trust_class_init(LumoraSharedTrustClass* klass) {
  GTlsDatabaseClass* database = G_TLS_DATABASE_CLASS(klass);
  database->verify_chain = lumora_shared_trust_verify_chain;
  database->lookup_certificate_issuer = lumora_shared_trust_lookup_issuer;
  database->lookup_certificates_issued_by = lumora_shared_trust_lookup_issued_by;
}

}  // extern "C"

namespace lumora::platform::tls_trust {

void share_system_trust() {
  // A function-local static is initialised once, even when several threads call at once, so the
  // database is installed at most once. The result, false included, is kept for every later call.
  static const bool shared = [] {
    GTlsBackend* backend = g_tls_backend_get_default();
    if (!g_tls_backend_supports_tls(backend)) return false;
    GObject* database = G_OBJECT(g_object_new(lumora_shared_trust_get_type(), nullptr));
    g_tls_backend_set_default_database(backend, G_TLS_DATABASE(database));
    // Drops the reference that g_object_new returned once the database has been handed to the
    // backend.
    g_object_unref(database);
    return true;
  }();
  (void)shared;
}

}  // namespace lumora::platform::tls_trust
