// The TLS settings of the HTTPS listeners: the certificate pair loaded once,
// or, with client authentication, reloaded on every handshake and client
// certificates checked against a CA pool; ALPN offering h2 and http/1.1.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/error.h"
#include "doh/config.h"

namespace veilgate::doh {

// Fails with the exact texts the server reports: the pair cannot be loaded,
// "TLS client authentication requires both tls_client_auth and
// tls_client_auth_ca, exiting.", "Reading certificate for client
// authentication has failed: ...".
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTLS(const Config& conf);

}  // namespace veilgate::doh
