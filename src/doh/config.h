// The DoH server's own configuration record and the upstream entry syntax.
// The record is filled in code by its owner (the override list); nothing
// here reads files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilgate::doh {

struct Config {
  std::vector<std::string> Listen;    // "host:port" each; one listener per address
  std::string LocalAddr;              // "host:port" upstream exchanges leave from; empty: the system chooses
  std::string Cert;                   // PEM certificate path; with Key the listeners speak HTTPS
  std::string Key;                    // PEM private key path
  std::string Path;                   // the one URL path served
  std::vector<std::string> Upstream;  // "udp:host:port", "tcp:host:port", "tcp-tls:host:port"
  uint32_t Timeout = 0;               // seconds, one upstream exchange
  uint32_t Tries = 0;                 // upstream attempts per request, at least 1
  bool Verbose = false;               // access lines on standard output
  std::vector<std::string> DebugHTTPHeaders;  // request headers whose values are logged
  bool LogGuessedIP = false;                  // access lines name the guessed client address
  bool ECSAllowNonGlobalIP = false;           // non-global client addresses may go into Client Subnet
  bool ECSUsePreciseIP = false;               // wire queries carry the whole client address
  bool TLSClientAuth = false;                 // HTTPS clients must present a certificate
  std::string TLSClientAuthCA;                // PEM file of the CAs client certificates are checked against
};

// Listen 127.0.0.1:8053 and [::1]:8053, Path "/dns-query", Upstream
// udp:8.8.8.8:53 and udp:8.8.4.4:53, Timeout 10, Tries 1; the rest empty.
Config NewDefaultConfig();

// Splits "udp:8.8.8.8:53" into the address ("8.8.8.8:53") and the type
// ("udp"). The type is the text before the first colon, lower-case ASCII
// letters and hyphens only; an entry without one gives two empty texts.
struct AddressAndType {
  std::string address;
  std::string type;
};
AddressAndType addressAndType(std::string_view entry);

}  // namespace veilgate::doh
