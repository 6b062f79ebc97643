// The handler from request to answer, against a fake upstream on loopback.
#include "doh/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/wire/wire.h"
#include "doh/request.h"
#include "fake_upstream.h"

namespace veilgate::doh {
namespace {

namespace wire = dns::wire;

// Shifts the bytes into acc and writes six bits at a time from the top. Bits left at the end are
// filled with zeros on the right and no '=' is added, since the parser refuses padding. The byte
// 0x61 gives 011000 (24, 'Y') and then 01 widened to 010000 (16, 'Q'): "YQ".
std::string b64(const std::vector<uint8_t>& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : in) {
    // acc is not cleared between bytes. At most 4 bits wait here before a byte joins them, so 12
    // bits count at most; the mask with 63 hides older ones and the unsigned shift drops them off
    // the top.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) out.push_back(k[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

// Packs into a 512-byte buffer and then cuts it to the length BuildQuery returned. That result is
// used unchecked, so the name must be a valid one that fits.
std::vector<uint8_t> makeQuery(uint16_t id, std::string_view name, uint16_t type = wire::kTypeA,
                               bool rd = true) {
  std::vector<uint8_t> out(512);
  auto n = wire::BuildQuery(out, {.id = id, .name = name, .type = type, .rd = rd});
  out.resize(*n);
  return out;
}

class HandlerTest : public ::testing::Test {
 protected:
  // Builds a new Exchanger and Handler from conf on each call, so a test may change conf between
  // requests. The counters of upstream belong to the fixture and add up over the calls of one
  // test. The coroutine uses req, h and out by reference, which holds because run() ends before
  // they go out of scope.
  HttpResponse Serve(HttpRequest req) {
    auto x = Exchanger::Make(conf);
    EXPECT_TRUE(x);
    Handler h{conf, **x};
    // Declared after the exchanger, so it is destroyed before it: the sockets kept for this loop
    // close while the exchanger still exists.
    boost::asio::io_context io;
    HttpResponse out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out = co_await h.Serve(req); },
        [](std::exception_ptr e) {
          // Carries an exception from the handler out through io.run() into the test. Without it
          // the failure would be lost and the test would look at an empty response.
          if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
  }
  // The peer is a loopback address, so under the default configuration no client subnet is derived
  // from it.
  HttpResponse Get(std::string target, HeaderList headers = {}) {
    HttpRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.remoteAddr = "127.0.0.1:5000";
    return Serve(std::move(r));
  }
  std::string header(const HttpResponse& w, std::string_view name) {
    auto v = w.Header(name);
    return v ? std::string(*v) : "<none>";
  }

  // Must stay above conf, whose initializer asks it for its address; members are initialized in
  // the order of declaration. Each test has its own fixture object, so its counters start afresh.
  testing::FakeUpstream upstream;
  Config conf = [this] {
    Config c = NewDefaultConfig();
    c.Upstream = {"udp:" + upstream.Address()};
    c.Timeout = 5;  // generous: sanitizer builds on a loaded machine are slow
    return c;
  }();
};

TEST_F(HandlerTest, OptionsAnswersWithoutUpstream) {
  HttpRequest r;
  r.method = "OPTIONS";
  r.target = "/dns-query";
  HttpResponse w = Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(header(w, "Content-Length"), "0");
  EXPECT_EQ(header(w, "Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(header(w, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST");
  EXPECT_EQ(header(w, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(w, "Access-Control-Max-Age"), "3600");
  // The start alone is compared, which leaves the rest of the value free to change.
  EXPECT_TRUE(header(w, "Server").starts_with("DNS-over-HTTPS (+"));
  EXPECT_EQ(header(w, "X-Powered-By"), header(w, "Server"));
  EXPECT_EQ(upstream.UDPQueries(), 0);
}

TEST_F(HandlerTest, StatusesAndMessages) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/other", 404, "404 page not found\n"},
      {"/dns-query", 415, R"({"Status":2,"Comment":"Invalid argument value: \"ct\" = \"\""})"},
      {"/dns-query?ct=text/<b>", 415,
       R"({"Status":2,"Comment":"Invalid argument value: \"ct\" = \"text/\u003cb\u003e\""})"},
      {"/dns-query?ct=application/dns-json", 400,
       R"({"Status":2,"Comment":"Invalid argument value: \"name\""})"},
      {"/dns-query?dns=AAAA=", 400,
       R"({"Status":2,"Comment":"Invalid argument value: \"dns\" = \"AAAA=\""})"},
  };
  for (const auto& c : cases) {
    HttpResponse w = Get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

// With no usable preference the parameter decides: "name" gives JSON and "dns" gives wire format.
// The same header "text/html, application/json" therefore ends in different formats for the two
// kinds of query, while JSON named alone, even with a q value, overrides the default for "dns".
TEST_F(HandlerTest, FormatNegotiation) {
  struct Case {
    std::string target;
    HeaderList headers;
    std::string contentType;
  } cases[] = {
      {"/dns-query?name=a.example", {}, "application/json; charset=UTF-8"},
      {"/dns-query?name=a.example", {{"Accept", "application/dns-message"}}, "application/dns-message"},
      {"/dns-query?name=a.example",
       {{"Accept", "text/html, application/json"}},
       "application/json; charset=UTF-8"},
      {"/dns-query?dns=" + b64(makeQuery(9, "a.example")),
       {{"Accept", "text/html, application/json"}},
       "application/dns-message"},
      {"/dns-query?dns=" + b64(makeQuery(9, "a.example")),
       {{"Accept", "application/json;q=0.9"}},
       "application/json; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    HttpResponse w = Get(c.target, c.headers);
    EXPECT_EQ(w.status, 200) << c.target << " " << w.body;
    EXPECT_EQ(header(w, "Content-Type"), c.contentType) << c.target;
    // The same URL can yield either format, so a cache must keep the answers apart by Accept.
    EXPECT_EQ(header(w, "Vary"), "Accept");
  }
}

TEST_F(HandlerTest, WireAnswerKeepsIDAndCaches) {
  HttpResponse w = Get("/dns-query?dns=" + b64(makeQuery(0x1234, "a.example")));
  ASSERT_EQ(w.status, 200) << w.body;
  // Stops the test here if the header is short, since the next checks index into the body.
  ASSERT_GE(w.body.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(w.body[0]), 0x12);
  EXPECT_EQ(static_cast<uint8_t>(w.body[1]), 0x34);
  // The peer is loopback: no subnet was added, yet the client sent none, so
  // the answer is still the client's own.
  EXPECT_EQ(header(w, "Cache-Control"), "private, max-age=60");
  EXPECT_NE(header(w, "Expires"), "<none>");
  EXPECT_EQ(header(w, "Date"), header(w, "Last-Modified"));
  // The client gets its own ID back, but the query sent upstream must carry a different one.
  auto forwarded = upstream.LastQuery();
  EXPECT_NE(forwarded[0] << 8 | forwarded[1], 0x1234);
}

TEST_F(HandlerTest, JSONDocument) {
  HttpResponse w = Get("/dns-query?name=a.example&type=A");
  ASSERT_EQ(w.status, 200);
  // The record "Expires" values depend on the clock: compare around them.
  std::string b = w.body;
  // The document is checked in three pieces around the two clock values: up to the first one, from
  // its "UTC" to the second, and from there to the end. Together they also fix the order of the
  // records and the fully qualified name "a.example.".
  const std::string head =
      R"({"Status":0,"TC":false,"RD":true,"RA":true,"AD":false,"CD":false,"Question":[{"name":"a.example.","type":1}],)"
      R"("Answer":[{"name":"a.example.","type":1,"TTL":300,"Expires":")";
  ASSERT_TRUE(b.starts_with(head)) << b;
  EXPECT_NE(b.find(R"(UTC","data":"192.0.2.1"},{"name":"a.example.","type":1,"TTL":60,"Expires":")"),
            std::string::npos)
      << b;
  EXPECT_TRUE(b.ends_with(R"(UTC","data":"192.0.2.2"}]})")) << b;
}

// NXDOMAIN is a valid DNS answer and stays HTTP 200, with no records and so no TTL to cache by.
// SERVFAIL becomes 503. For "tc" the lifetime 30 comes from the record that the fake serves over
// TCP.
TEST_F(HandlerTest, UpstreamOutcomes) {
  struct Case {
    std::string target;
    int status;
    std::string bodyStart;
    std::string cacheControl;
  } cases[] = {
      {"/dns-query?name=nx.example", 200,
       R"({"Status":3,"TC":false,"RD":true,"RA":true,"AD":false,"CD":false,"Question":[{"name":"nx.example.","type":1}]})",
       "<none>"},
      {"/dns-query?name=servfail.example", 503, R"({"Status":2,)", "<none>"},
      {"/dns-query?name=tc.example", 200, R"({"Status":0,"TC":false,)", "private, max-age=30"},
  };
  for (const auto& c : cases) {
    HttpResponse w = Get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_TRUE(w.body.starts_with(c.bodyStart)) << c.target << " " << w.body;
    EXPECT_EQ(header(w, "Cache-Control"), c.cacheControl) << c.target;
  }
  EXPECT_EQ(upstream.TCPQueries(), 1);  // the truncated answer was fetched again over TCP

  // SERVFAIL in wire form: the DNS answer itself, not an error document.
  HttpResponse w = Get("/dns-query?dns=" + b64(makeQuery(5, "servfail.example")));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(header(w, "Content-Type"), "application/dns-message");
  // The low four bits of the fourth header byte are the RCODE; 2 is SERVFAIL.
  EXPECT_EQ(w.body[3] & 0x0F, 2);
}

TEST_F(HandlerTest, TransportRules) {
  // AXFR goes over TCP even for a "udp" upstream.
  HttpResponse w = Get("/dns-query?name=a.example&type=AXFR");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(upstream.TCPQueries(), 1);
  // Checked before the next request, which does go over UDP and would raise this count.
  EXPECT_EQ(upstream.UDPQueries(), 0);
  // A root question is forwarded with RD set even when the client cleared it.
  Get("/dns-query?dns=" + b64(makeQuery(3, ".", wire::kTypeNS, false)));
  auto q = upstream.LastQuery();
  ASSERT_GE(q.size(), 12u);
  // The lowest bit of the third header byte is RD.
  EXPECT_TRUE(q[2] & 0x01);
}

TEST_F(HandlerTest, UpstreamFailures) {
  conf.Timeout = 1;
  HttpResponse w = Get("/dns-query?name=silent.example");
  EXPECT_EQ(w.status, 503);
  // The raw string needs the delimiter x because the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(w.body, R"x({"Status":2,"Comment":"DNS query failure (udp )x" + upstream.Address() +
                        R"x(: i/o timeout)"})x");

  // Neither entry yields a type: the first has none and the second is in upper case. The error
  // shows up when a query is made, as a 503, and not when the exchanger is built.
  for (std::string entry : {"8.8.8.8:53", "UDP:8.8.8.8:53"}) {
    conf.Upstream = {entry};
    w = Get("/dns-query?name=a.example");
    EXPECT_EQ(w.status, 503) << entry;
    EXPECT_EQ(w.body, R"x({"Status":2,"Comment":"DNS query failure (invalid DNS type)"})x") << entry;
  }
}

TEST_F(HandlerTest, TriesPickUpstreamsAtRandom) {
  // One dead upstream and one live: with many tries every request ends
  // answered, whichever the random choice took first. Each try picks anew,
  // so all of them take the dead one with a chance of 2^-tries: eight tries
  // failed one run in about sixty; forty make it negligible, and cost little
  // as the dead one refuses at once.
  conf.Upstream = {"udp:127.0.0.1:9", "udp:" + upstream.Address()};
  conf.Tries = 40;
  conf.Timeout = 1;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("/dns-query?name=a.example").status, 200);
}

}  // namespace
}  // namespace veilgate::doh
