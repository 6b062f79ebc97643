/*
 * Loads a side's certificate credentials once, then builds each connection's GnuTLS session from
 * them and hands its handshake to ngtcp2. LoadServer and Client both run init before touching
 * certificates, so Init finds the priorities already parsed. Alpn answers from the live session
 * until Release frees it, then from the copy Release kept.
 */
#include "quic/tls.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/ip.h"

namespace veilgate::quic {
namespace {

// QUIC runs TLS 1.3 only; middlebox compatibility mode has no place in it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::unexpected<Error> gnutlsFail(std::string_view what, int rv) {
  return Fail(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

}  // namespace

// A factory that fails after init stopped early drops the object here, so either handle may still
// be null.
Credentials::~Credentials() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Status Credentials::init() {
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) return gnutlsFail("credentials", rv);
  // A session given its priorities as text parses them into a copy of its
  // own (8 KiB a connection); a shared cache is read only.
  if (int rv = gnutls_priority_init(&priority_, kPriority, nullptr); rv != 0)
    return gnutlsFail("tls priority", rv);
  return Ok();
}

Result<std::shared_ptr<Credentials>> Credentials::LoadServer(const std::string& certFile,
                                                             const std::string& keyFile) {
  std::shared_ptr<Credentials> c(new Credentials);
  if (auto st = c->init(); !st) return std::unexpected(std::move(st.error()));
  if (int rv = gnutls_certificate_set_x509_key_file(c->cred_, certFile.c_str(), keyFile.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv < 0)
    return Fail(fmt::format("load key pair {} {}: {}", certFile, keyFile, gnutls_strerror(rv)));
  return c;
}

Result<std::shared_ptr<Credentials>> Credentials::Client(bool skipVerify) {
  std::shared_ptr<Credentials> c(new Credentials);
  if (auto st = c->init(); !st) return std::unexpected(std::move(st.error()));
  if (!skipVerify) {
    // Success returns the number of certificates loaded, so a positive result is no error, unlike
    // the `!= 0` checks in init.
    if (int rv = gnutls_certificate_set_x509_system_trust(c->cred_); rv < 0)
      return gnutlsFail("system trust", rv);
  }
  return c;
}

Session::~Session() {
  if (ses_) gnutls_deinit(ses_);
}

Status Session::Init(const Credentials& cred, const SessionOptions& options, ngtcp2_crypto_conn_ref* ref) {
  // QUIC does without TLS 1.3's EndOfEarlyData message, so GnuTLS is told not to use it.
  const unsigned flags = (options.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&ses_, flags); rv != 0) return gnutlsFail("tls session", rv);
  const int configured = options.server ? ngtcp2_crypto_gnutls_configure_server_session(ses_)
                                        : ngtcp2_crypto_gnutls_configure_client_session(ses_);
  if (configured != 0) return Fail("tls session: QUIC setup failed");
  if (int rv = gnutls_priority_set(ses_, cred.Priority()); rv != 0) return gnutlsFail("tls priority", rv);
  // ngtcp2's callbacks get only the GnuTLS session and find the connection through this pointer,
  // so `ref` must stay valid while the session is in use.
  gnutls_session_set_ptr(ses_, ref);
  // GnuTLS keeps a pointer to the credentials rather than a copy: `cred` must outlive the session.
  if (int rv = gnutls_credentials_set(ses_, GNUTLS_CRD_CERTIFICATE, cred.Native()); rv != 0)
    return gnutlsFail("tls credentials", rv);

  // These entries borrow the bytes of options.alpn; GnuTLS copies the names when they are set, so
  // the vector may go afterwards.
  std::vector<gnutls_datum_t> protos;
  protos.reserve(options.alpn.size());
  for (const std::string& p : options.alpn)
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  // A server picks by its own order and refuses a client with no match.
  const unsigned alpnFlags = options.server ? (GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY) : 0;
  if (int rv = gnutls_alpn_set_protocols(ses_, protos.data(), protos.size(), alpnFlags); rv != 0)
    return gnutlsFail("tls alpn", rv);

  if (!options.server && !options.serverName.empty()) {
    // SNI carries host names only (RFC 6066 section 3).
    if (!net::IP::Parse(options.serverName))
      gnutls_server_name_set(ses_, GNUTLS_NAME_DNS, options.serverName.data(), options.serverName.size());
    // An IP address skips SNI but is still checked against the certificate. GnuTLS holds on to
    // this name pointer, so the string must live until the handshake ends.
    if (!options.skipVerify) gnutls_session_set_verify_cert(ses_, options.serverName.c_str(), 0);
  }
  return Ok();
}

// The view points into the session or alpn_, so one taken before Release must not be used after
// it.
std::string_view Session::Alpn() const {
  gnutls_datum_t proto{};
  if (!ses_ || gnutls_alpn_get_selected_protocol(ses_, &proto) != 0) return alpn_;
  return {reinterpret_cast<const char*>(proto.data), proto.size};
}

void Session::Release() {
  if (!ses_) return;
  // Copied before the session that owns the bytes is freed. The temporary string also covers Alpn
  // returning a view of alpn_ itself.
  alpn_ = std::string(Alpn());
  gnutls_deinit(ses_);
  ses_ = nullptr;
}

}  // namespace veilgate::quic
