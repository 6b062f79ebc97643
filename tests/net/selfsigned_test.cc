/*
 * Asks for self-signed certificates and inspects the results with OpenSSL rather than comparing
 * stored bytes. The returned PEM text goes through parseCerts, and small helpers turn serial
 * numbers and dates into plain numbers for the assertions. An empty directory argument gives a
 * pair held in memory; the other tests pass a fresh temporary directory and call the generator
 * again to see whether the files there are reused, refused or replaced.
 */
#include "net/selfsigned.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace veilgate::net {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Keeps the order of the PEM text, so index 0 is the server certificate and index 1 its authority.
// Reading ends at the first block that yields no certificate, and text with none gives an empty
// vector.
std::vector<CertPtr> parseCerts(const std::string& pem) {
  std::vector<CertPtr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c, &X509_free);
  BIO_free(bio);
  return out;
}

long serialOf(X509* c) { return ASN1_INTEGER_get(X509_get0_serialNumber(c)); }

// Seconds from now to the certificate's not-before (negative: in the past).
long notBeforeOffset(X509* c) {
  // A null start time means now to ASN1_TIME_diff. Days and seconds carry the same sign, so an
  // hour ago is 0 days and -3600 seconds.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(c));
  return days * 86400L + secs;
}

long validitySeconds(X509* c) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c));
  return days * 86400L + secs;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SelfSigned, ChainWithoutDirectory) {
  auto pair = GenerateSelfSignedCertKeyWithFixtures("doh.example.test", {}, {}, "");
  ASSERT_TRUE(pair) << pair.error().Message();
  auto certs = parseCerts(pair->cert);
  ASSERT_EQ(certs.size(), 2u);
  X509* server = certs[0].get();
  X509* ca = certs[1].get();
  EXPECT_EQ(serialOf(server), 2);
  EXPECT_EQ(serialOf(ca), 1);
  EXPECT_EQ(X509_check_ca(ca), 1);
  EXPECT_EQ(X509_check_ca(server), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(server) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_host(server, "doh.example.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_verify(server, X509_get0_pubkey(ca)), 1);  // signed by the authority
  // The start lies one hour back; the 60 seconds of slack cover the time between generating and
  // checking.
  EXPECT_NEAR(notBeforeOffset(server), -3600, 60);
  // 8760 hours are 365 days. With a directory the validity is 876600 hours instead, which
  // FilesAreWrittenPrivateAndReused checks.
  EXPECT_EQ(validitySeconds(server), 8760L * 3600);
  EXPECT_NE(pair->key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
}

TEST(SelfSigned, AddressHostsAreIPEntries) {
  for (const char* host : {"192.0.2.1", "::1"}) {
    auto pair = GenerateSelfSignedCertKeyWithFixtures(host, {}, {}, "");
    ASSERT_TRUE(pair) << host;
    auto certs = parseCerts(pair->cert);
    ASSERT_FALSE(certs.empty());
    EXPECT_EQ(X509_check_ip_asc(certs[0].get(), host, 0), 1) << host;
    // X509_check_host can also return 0 or a negative error, so the test rules out just 1, a
    // match.
    EXPECT_NE(X509_check_host(certs[0].get(), host, 0, 0, nullptr), 1) << host;
  }
}

TEST(SelfSigned, FilesAreWrittenPrivateAndReused) {
  TempDir dir;
  auto first = GenerateSelfSignedCertKeyWithFixtures("doh.example.test", {}, {}, dir.Path());
  ASSERT_TRUE(first) << first.error().Message();
  const std::string certPath = dir.Path() + "/doh.example.test.crt";
  const std::string keyPath = dir.Path() + "/doh.example.test.key";
  for (const auto& p : {certPath, keyPath}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  EXPECT_EQ(readFile(certPath), first->cert);
  EXPECT_EQ(readFile(keyPath), first->key);
  auto certs = parseCerts(first->cert);
  EXPECT_EQ(validitySeconds(certs[0].get()), 876600L * 3600);

  auto second = GenerateSelfSignedCertKeyWithFixtures("doh.example.test", {}, {}, dir.Path());
  ASSERT_TRUE(second);
  // A newly generated pair would have another key, so equal bytes show that the files were read
  // back.
  EXPECT_EQ(second->cert, first->cert);
  EXPECT_EQ(second->key, first->key);
}

TEST(SelfSigned, CertWithoutKeyFails) {
  TempDir dir;
  ASSERT_TRUE(GenerateSelfSignedCertKeyWithFixtures("h.test", {}, {}, dir.Path()));
  fs::remove(dir.Path() + "/h.test.key");
  auto again = GenerateSelfSignedCertKeyWithFixtures("h.test", {}, {}, dir.Path());
  ASSERT_FALSE(again);
  // rfind with position 0 tests for a prefix. The system's reason after the last colon is left out
  // of the comparison.
  EXPECT_EQ(again.error().Message().rfind("cert " + dir.Path() + "/h.test.crt can be read, but key " +
                                              dir.Path() + "/h.test.key cannot: ",
                                          0),
            0u)
      << again.error().Message();
}

// Files planted by someone else, or links, are neither trusted nor written through.
TEST(SelfSigned, PlantedFilesAreReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.Path() + "/elsewhere";
  { std::ofstream(target) << "keep me"; }
  // Both links lead to one file, so a write through either would change its text.
  fs::create_symlink(target, dir.Path() + "/h.test.crt");
  fs::create_symlink(target, dir.Path() + "/h.test.key");
  auto pair = GenerateSelfSignedCertKeyWithFixtures("h.test", {}, {}, dir.Path());
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(readFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir.Path() + "/h.test.crt"));
  EXPECT_EQ(readFile(dir.Path() + "/h.test.crt"), pair->cert);

  // A world-writable certificate is not reused either.
  chmod((dir.Path() + "/h.test.crt").c_str(), 0666);
  // The mode is now 0666 instead of 0600, so the call has to generate anew and the certificate
  // text differs.
  auto again = GenerateSelfSignedCertKeyWithFixtures("h.test", {}, {}, dir.Path());
  ASSERT_TRUE(again);
  EXPECT_NE(again->cert, pair->cert);
}

}  // namespace
}  // namespace veilgate::net
