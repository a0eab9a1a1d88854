// The trust that TLS connections of this process verify servers against.
//
// GIO's TLS backend keeps the system's trust anchors (every certificate of
// the system's CA bundle, parsed) in its default trust database. When a
// connection starts out with a database of the backend's own type, the
// backend also parses the whole system trust once more into that
// connection's credentials, which a client never consults: it verifies the
// server through the database. That second parse would be a large part of
// the CPU of an update check, and its memory would stay in the heap after it
// (bench/NOTES.md has the figures).
//
// share_system_trust() makes the process's default trust database one of
// ours that hands every question to the backend's own default database.
// Verification stays the backend's (chain, validity, host name, the same
// system anchors); the anchors are parsed once per process instead of once
// more per connection.
#pragma once

namespace lumora::platform::tls_trust {

// Idempotent and safe on any thread. Does nothing when the process has no
// TLS backend.
void share_system_trust();

}  // namespace lumora::platform::tls_trust
