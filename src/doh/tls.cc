#include "doh/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/logger.h"

namespace veilgate::doh {
namespace {

namespace ssl = boost::asio::ssl;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, std::strerror(errno));
  return s.str();
}

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e ? buf : "no PEM data found");
}

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Loads the chain and key from the two files into one TLS connection.
Status loadPairInto(SSL* s, const std::string& certPath, const std::string& keyPath) {
  auto certPem = readFile(certPath);
  if (!certPem) return std::unexpected(certPem.error());
  auto keyPem = readFile(keyPath);
  if (!keyPem) return std::unexpected(keyPem.error());
  BIOPtr cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!leaf) return Fail(sslError("tls: failed to find any PEM data in certificate input"));
  int ok = SSL_use_certificate(s, leaf);
  X509_free(leaf);
  if (ok != 1) return Fail(sslError("tls: certificate"));
  SSL_clear_chain_certs(s);
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) SSL_add0_chain_cert(s, extra);
  ERR_clear_error();
  BIOPtr kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) return Fail(sslError("tls: failed to find any PEM data in key input"));
  ok = SSL_use_PrivateKey(s, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_check_private_key(s) != 1)
    return Fail(sslError("tls: private key does not match public key"));
  return Ok();
}

struct PairPaths {
  std::string cert, key;
};

// Called by OpenSSL on every handshake: replaced files take effect without a
// restart; a pair that fails to load fails that handshake only.
int reloadPair(SSL* s, void* arg) {
  auto* paths = static_cast<const PairPaths*>(arg);
  if (auto st = loadPairInto(s, paths->cert, paths->key); !st) {
    std::string line = fmt::format("Error loading server certificate key pair: {}\n", st.error().Message());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

// h2 when the client offers it, else http/1.1; a client offering neither is
// refused, since nothing else is spoken here.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kServer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kServer, sizeof kServer - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeServerTLS(const Config& conf) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, selectALPN, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // Idle connections (HTTP/2 clients keep them open) give their record
  // buffers back to the allocator between reads.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

  if (!conf.TLSClientAuth) {
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(conf.Cert, ec);
    if (!ec) ctx->use_private_key_file(conf.Key, ssl::context::pem, ec);
    if (ec) return Failf("tls: loading certificate pair {} and {}: {}", conf.Cert, conf.Key, ec.message());
    return ctx;
  }

  if (conf.TLSClientAuthCA.empty())
    return Fail("TLS client authentication requires both tls_client_auth and tls_client_auth_ca, exiting.");
  auto caPem = readFile(conf.TLSClientAuthCA);
  if (!caPem)
    return Failf("Reading certificate for client authentication has failed: {}", caPem.error().Message());
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  BIOPtr bio(BIO_new_mem_buf(caPem->data(), static_cast<int>(caPem->size())), BIO_free);
  // Blocks that do not parse are skipped, as a certificate pool reader does.
  while (!BIO_eof(bio.get())) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || e == 0) break;
      ERR_clear_error();
      continue;
    }
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  log::WritePlain("Certificate loaded for client TLS authentication");
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The paths live as long as the context: they are owned by a deleter-held block.
  auto* paths = new PairPaths{conf.Cert, conf.Key};
  std::shared_ptr<ssl::context> owner(ctx.get(), [ctx, paths](ssl::context*) mutable {
    ctx.reset();
    delete paths;
  });
  SSL_CTX_set_cert_cb(native, reloadPair, paths);
  return owner;
}

}  // namespace veilgate::doh
