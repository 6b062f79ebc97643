// GnuTLS for QUIC: the credentials a side loads once, and the per-connection
// session set up the way ngtcp2's GnuTLS crypto layer wants it (TLS 1.3
// only, the QUIC transport-parameter extension, ALPN).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;
typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_priority_st* gnutls_priority_t;
struct ngtcp2_crypto_conn_ref;

namespace veilgate::quic {

// One certificate chain and key (server) or a trust store (client), shared
// read-only by every connection of an endpoint.
class Credentials {
 public:
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // PEM certificate chain and private key files.
  static Result<std::shared_ptr<Credentials>> LoadServer(const std::string& certFile,
                                                         const std::string& keyFile);
  // The system trust store (left empty when `skipVerify`).
  static Result<std::shared_ptr<Credentials>> Client(bool skipVerify);

  gnutls_certificate_credentials_t Native() const { return cred_; }
  // The cipher and version choice of every session, parsed once.
  gnutls_priority_t Priority() const { return priority_; }

 private:
  Credentials() = default;
  Status init();
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// What a session is set up with.
struct SessionOptions {
  bool server = false;
  // Offered (client) or accepted (server) in order of preference; a server
  // refuses a client that offers none of them.
  std::vector<std::string> alpn;
  // Client: the name sent as SNI (not for an IP address) and checked in the
  // certificate unless verification is off.
  std::string serverName;
  bool skipVerify = false;
};

// A GnuTLS session bound to one QUIC connection through `ref`.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Status Init(const Credentials& cred, const SessionOptions& options, ngtcp2_crypto_conn_ref* ref);
  // Null once released.
  gnutls_session_t Native() const { return ses_; }
  // The protocol agreed by ALPN, empty before the handshake or without one.
  std::string_view Alpn() const;
  // Frees the GnuTLS session and keeps the agreed ALPN. For a server whose
  // handshake is done: QUIC carries no TLS message from a client after it,
  // and keys live on in ngtcp2, so the session (some 20 KiB of handshake
  // state) is dead weight for the rest of the connection.
  void Release();

 private:
  gnutls_session_t ses_ = nullptr;
  std::string alpn_;  // kept by Release
};

}  // namespace veilgate::quic
