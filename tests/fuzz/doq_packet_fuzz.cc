// Feeds raw datagrams to the DoQ server's packet entry, as its UDP loop
// would: whatever arrives must neither crash it nor grow it beyond its
// connection cap. The stream handling behind it is fuzzed by the same
// input read as a stream's bytes, in both framings.
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "doq/framing.h"
#include "doq/server.h"
#include "net/selfsigned.h"
#include "quic/endpoint.h"

namespace {

using namespace veilgate;

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<doq::Server> server;
  quic::SockAddr client;

  Harness() {
    char tmpl[] = "/tmp/vg-doq-fuzz-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    auto pair = net::GenerateSelfSignedCertKeyWithFixtures("127.0.0.1", {}, {}, "");
    if (!pair) std::abort();
    std::ofstream(dir / "c.pem") << pair->cert;
    std::ofstream(dir / "k.pem") << pair->key;
    auto cred = quic::Credentials::LoadServer(dir / "c.pem", dir / "k.pem");
    std::filesystem::remove_all(dir);
    if (!cred) std::abort();
    doq::Options options;
    options.quic.maxConnections = 64;
    options.quic.retryAbove = 32;
    auto s = doq::Server::New(io, "127.0.0.1:0", std::move(*cred), "127.0.0.1:9", true, options);
    if (!s) std::abort();
    server = std::move(*s);
    // Replies go to the discard port of loopback.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&client.storage, &sin, sizeof(sin));
    client.len = sizeof(sin);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  h.server->Listener->HandleDatagram(h.client, std::span<const uint8_t>(data, size));
  // The context stops whenever it runs out of work (nothing here keeps it
  // busy): without a restart, no posted handler would run again, and closed
  // connections would never be freed.
  h.io.restart();
  h.io.poll();
  if (h.server->Listener->ConnectionCount() > 64) std::abort();

  for (auto framing : {doq::Framing::Raw, doq::Framing::LengthPrefixed}) {
    std::vector<uint8_t> stream(data, data + size);
    if (auto q = doq::QueryBytes(stream, framing)) {
      auto prepared = doq::PrepareQuery(*q);
      if (prepared.size < 12 || prepared.size > q->size()) std::abort();
    }
  }
  return 0;
}
