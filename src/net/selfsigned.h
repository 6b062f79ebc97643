// A private certificate authority and a server certificate signed by it, made
// on the spot for TLS servers that have no configured certificate. With a
// directory, the pair is kept there as <host>.crt and <host>.key and reused
// by later calls, so a restarted service presents the same certificate.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "net/ip.h"

namespace veilgate::net {

struct CertKeyPEM {
  std::string cert;  // server certificate, then the authority's
  std::string key;   // the server's RSA key, PKCS #1
};

// host names the files and goes into both certificates (as an IP address
// entry when it parses as one, else as a DNS name). Files are written with
// mode 0600 and never through a symbolic link; existing files are reused only
// when they are regular files owned by this user and not writable by others.
Result<CertKeyPEM> GenerateSelfSignedCertKeyWithFixtures(const std::string& host,
                                                         const std::vector<IP>& extraAddrs,
                                                         const std::vector<std::string>& extraNames,
                                                         const std::string& directory);

// directory + "/" + host + suffix, the paths the pair is kept under.
std::string FixturePath(const std::string& directory, const std::string& host, const char* suffix);

}  // namespace veilgate::net
