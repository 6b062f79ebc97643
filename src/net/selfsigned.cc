/*
 * Builds a two-level chain in memory: one fresh RSA key signs its own authority certificate and
 * then a server certificate made for a second key. The result holds both certificates and the
 * server's key; the authority's key is dropped when generation ends, so nothing more can be signed
 * with it. Given a directory, the entry point first tries to read the kept pair and generates only
 * when the certificate file cannot be read, then writes both files. OpenSSL objects sit in owning
 * pointers, so an early return frees them, and each failure comes back as a Result.
 */
#include "net/selfsigned.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

namespace veilgate::net {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Lengths of time are in seconds, so they add directly to a time_t.
constexpr long kHour = 3600;
constexpr long kOneYear = 8760 * kHour;
// 876600 hours are 36525 days, or 3155760000 seconds; the product needs a long of 64 bits.
constexpr long kHundredYears = 876600 * kHour;

// Reports the oldest entry of this thread's OpenSSL error queue and empties the rest, so that a
// later failure cannot pick up a stale reason. With an empty queue the text is "unknown error".
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

// Reads a whole file that only this user can have written; any other file
// (missing, a link, someone else's, writable by others) is "unreadable".
Result<std::string> readOwnFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // The checks use the open descriptor, not the path, so the file examined is the file read. 022
  // covers the write bits of group and others: mode 0644 passes, 0664 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(fd);
    return Fail(fmt::format("open {}: not a private regular file of this user", path));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Replaces path with bytes, mode 0600, never following a link at path.
Status writePrivateFile(const std::string& path, const std::string& bytes) {
  // Removes a link itself, not what it points to. A path that does not exist yet is the normal
  // first run.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("remove {}: {}", path, std::strerror(errno)));
  // O_EXCL fails if something has appeared at the path since the unlink. Creating the file anew
  // also gives it this process's owner and mode, which readOwnFile demands on the next call.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t off = 0;
  // write may take only part of the bytes, so off moves on by what was taken.
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      return Fail(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  // A delayed write error can surface only here, so the result counts as part of the write.
  if (close(fd) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return Ok();
}

Result<KeyPtr> newRSAKey() {
  KeyPtr key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  if (!key) return std::unexpected(sslError("generate RSA key"));
  return key;
}

// Parses value in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context names issuer and subject but no configuration database. Must run before
// X509_sign, since the signature covers the extensions.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy (-1 appends it), so ext is freed here whether or not it succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// notBefore is a time since the epoch; validity is the number of seconds from it to the end.
struct CertFields {
  long serial;
  std::string commonName;
  time_t notBefore;
  long validity;
};

// An unsigned certificate for key, with subject = its common name, issued by
// issuer (itself when issuer is null); the caller adds extensions and signs.
Result<CertPtr> newCert(const CertFields& fields, EVP_PKEY* key, X509* issuer) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) return std::unexpected(sslError("new certificate"));
  // The field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), fields.serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), fields.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), fields.notBefore + fields.validity);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(fields.commonName.c_str()), -1, -1, 0);
  // Copies the name, so the subject must be filled in before this line for a self-issued
  // certificate.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(sslError("set public key"));
  return cert;
}

// write must return 1 on success, as the PEM_write_bio functions do. The bytes belong to the
// memory BIO, so they are copied out before it is freed.
Result<std::string> pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return std::unexpected(sslError("encode PEM"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string subjectAltNames(const std::string& host, const std::vector<IP>& addrs,
                            const std::vector<std::string>& names) {
  std::string san;
  auto add = [&](std::string_view kind, const std::string& value) {
    if (!san.empty()) san += ",";
    san += fmt::format("{}:{}", kind, value);
  };
  if (auto ip = IP::Parse(host)) {
    add("IP", ip->String());
  } else {
    add("DNS", host);
  }
  for (const IP& a : addrs) add("IP", a.String());
  for (const std::string& n : names) add("DNS", n);
  return san;
}

Result<CertKeyPEM> makePair(const std::string& host, const std::vector<IP>& extraAddrs,
                            const std::vector<std::string>& extraNames, time_t notBefore, long validity) {
  auto caKey = newRSAKey();
  if (!caKey) return std::unexpected(caKey.error());
  // Host a.example at time 1700000000 gets the name "a.example-ca@1700000000". Serials 1 and 2
  // keep the authority's two certificates apart.
  auto ca = newCert({1, fmt::format("{}-ca@{}", host, std::time(nullptr)), notBefore, validity}, caKey->get(),
                    nullptr);
  if (!ca) return std::unexpected(ca.error());
  // Verifiers accept an issuer only with CA:TRUE and, where key usage is present, keyCertSign.
  if (!addExtension(ca->get(), ca->get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !addExtension(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE"))
    return std::unexpected(sslError("authority extensions"));
  // X509_sign returns the signature's length, so failure is 0 and success is not 1.
  if (X509_sign(ca->get(), caKey->get(), EVP_sha256()) == 0)
    return std::unexpected(sslError("sign authority"));

  auto key = newRSAKey();
  if (!key) return std::unexpected(key.error());
  // Passing the authority here sets the issuer name, by which a client links the two certificates.
  auto cert = newCert({2, fmt::format("{}@{}", host, std::time(nullptr)), notBefore, validity}, key->get(),
                      ca->get());
  if (!cert) return std::unexpected(cert.error());
  if (!addExtension(cert->get(), ca->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(cert->get(), ca->get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert->get(), ca->get(), NID_subject_alt_name,
                    subjectAltNames(host, extraAddrs, extraNames)))
    return std::unexpected(sslError("server extensions"));
  if (X509_sign(cert->get(), caKey->get(), EVP_sha256()) == 0)
    return std::unexpected(sslError("sign server"));

  auto serverPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  auto caPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  // The traditional form writes PKCS #1 for an RSA key; the null cipher leaves it unencrypted.
  auto keyPEM = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!serverPEM || !caPEM || !keyPEM) return std::unexpected(sslError("encode PEM"));
  // The server certificate comes first, the order TLS servers expect in a chain file.
  return CertKeyPEM{*serverPEM + *caPEM, *keyPEM};
}

}  // namespace

// "/d" and "/d/" both lead to "/d/h.crt" for host h; an empty directory gives the relative path
// "h.crt".
std::string FixturePath(const std::string& directory, const std::string& host, const char* suffix) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + host + suffix;
}

Result<CertKeyPEM> GenerateSelfSignedCertKeyWithFixtures(const std::string& host,
                                                         const std::vector<IP>& extraAddrs,
                                                         const std::vector<std::string>& extraNames,
                                                         const std::string& directory) {
  // Dated an hour back, so that a peer whose clock runs up to an hour slow still accepts the
  // certificate.
  const time_t notBefore = std::time(nullptr) - kHour;
  const std::string certPath = FixturePath(directory, host, ".crt");
  const std::string keyPath = FixturePath(directory, host, ".key");
  long validity = kOneYear;
  if (!directory.empty()) {
    // A kept pair is returned as it stands, so extraAddrs and extraNames count only when a pair is
    // generated.
    if (auto cert = readOwnFile(certPath)) {
      auto key = readOwnFile(keyPath);
      // A readable certificate without its key is an error; nothing is generated over it.
      if (!key)
        return Failf("cert {} can be read, but key {} cannot: {}", certPath, keyPath, key.error().Message());
      return CertKeyPEM{std::move(*cert), std::move(*key)};
    }
    // The kept pair is handed out again on each later call, hence the long validity.
    validity = kHundredYears;
  }
  auto pair = makePair(host, extraAddrs, extraNames, notBefore, validity);
  // A generation error returns before any file is touched.
  if (!pair || directory.empty()) return pair;
  if (auto ok = writePrivateFile(certPath, pair->cert); !ok)
    return Failf("failed to write cert fixture to {}: {}", certPath, ok.error().Message());
  if (auto ok = writePrivateFile(keyPath, pair->key); !ok)
    return Failf("failed to write key fixture to {}: {}", keyPath, ok.error().Message());
  return pair;
}

}  // namespace veilgate::net
