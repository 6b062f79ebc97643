#include "net/client_hello.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace veilgate::net {
namespace {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// ---- building ClientHellos byte by byte ------------------------------------

Bytes be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be24(size_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// One extension: 2-byte type, 2-byte length, data.
Bytes ext(uint16_t type, const Bytes& data) { return cat({be16(type), be16(data.size()), data}); }
// A ServerNameList entry: name type, 2-byte length, name.
Bytes entry(uint8_t type, std::string_view name) { return cat({{type}, be16(name.size()), text(name)}); }
// server_name extension data: the 2-byte list length, then the entries.
Bytes nameList(const Bytes& entries) { return cat({be16(entries.size()), entries}); }
Bytes serverName(std::string_view name) { return ext(0, nameList(entry(0, name))); }

// A ClientHello record around a raw extension block (its 2-byte length
// included, so that a test can make it lie): TLS 1.2 record and client
// version, a zero random, a session ID of sessionID bytes, one cipher suite,
// the null compression method.
Bytes helloAround(const Bytes& extensionBlock, size_t sessionID = 0) {
  const Bytes body = cat({{3, 3},
                          zeros(32),
                          {uint8_t(sessionID)},
                          zeros(sessionID),
                          be16(2),
                          {0x13, 0x01},
                          {1, 0},
                          extensionBlock});
  const Bytes message = cat({{1}, be24(body.size()), body});
  return cat({{22, 3, 1}, be16(message.size()), message});
}
Bytes hello(std::initializer_list<Bytes> extensionList, size_t sessionID = 0) {
  const Bytes extensions = cat(extensionList);
  return helloAround(cat({be16(extensions.size()), extensions}), sessionID);
}

// The handshake message of a single-record hello re-cut into records of the
// given payload sizes (the last takes the rest).
Bytes splitRecords(const Bytes& single, std::initializer_list<size_t> sizes) {
  const Bytes message(single.begin() + 5, single.end());
  Bytes out;
  size_t at = 0;
  auto record = [&](size_t n) {
    const Bytes head = cat({{22, single[1], single[2]}, be16(n)});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), message.begin() + at, message.begin() + at + n);
    at += n;
  };
  for (size_t n : sizes) record(n);
  record(message.size() - at);
  return out;
}

// ---- fixtures: ClientHellos captured from real clients ----------------------

std::string fixturePath(std::string_view name) {
  const char* root = std::getenv("VG_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/https/fixtures/" + std::string(name);
}

Bytes fixture(std::string_view name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(b.empty()) << "missing fixture " << fixturePath(name);
  return b;
}

// Exactly the bytes given, in an allocation of exactly that size, so that
// AddressSanitizer reports any read past the end.
struct Exact {
  explicit Exact(Span b) : size(b.size()), bytes(std::make_unique<uint8_t[]>(b.size())) {
    std::copy(b.begin(), b.end(), bytes.get());
  }
  Span span() const { return {bytes.get(), size}; }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// "name" or "error: message", one line to compare against a table.
std::string outcome(Span data) {
  const Exact exact(data);
  auto r = GetHostname(exact.span());
  return r ? *r : "error: " + r.error().Message();
}
std::string name(std::string_view n) { return std::string(n); }
std::string error(std::string_view m) { return "error: " + std::string(m); }

// ---- GetHostname on crafted bytes ------------------------------------------

struct CraftedCase {
  const char* name;
  Bytes data;
  std::string want;
};

// Offsets of hello({}) with no session ID: session ID length at 43, cipher
// suites length at 44, suites at 46-47, compression length at 48, method at
// 49, extensions length at 50.
const Bytes kBare = hello({});

std::vector<CraftedCase> craftedCases() {
  const Bytes sni = serverName("shop.example.test");
  return {
      // The first byte must be a handshake record.
      {"empty", {}, error("doesn't look like a TLS Client Hello")},
      {"plain_http", text("GET / HTTP/1.1\r\nHost: shop.example.test\r\n\r\n"),
       error("doesn't look like a TLS Client Hello")},
      {"application_data_record", cat({{23}, prefix(hello({sni}), 60)}),
       error("doesn't look like a TLS Client Hello")},
      {"one_byte_22", {22}, error("not enough bits to be a Client Hello")},
      // Fixed part: 45 bytes are needed before the session ID length counts.
      {"44_bytes", prefix(kBare, 44), error("not enough bits to be a Client Hello")},
      {"45_bytes_session_id_0", prefix(kBare, 45), error("not enough bytes for the SessionID")},
      {"46_bytes_session_id_0", prefix(kBare, 46), error("not enough bytes for the SessionID")},
      {"session_id_cut", prefix(hello({sni}, 32), 70), error("not enough bytes for the SessionID")},
      {"session_id_255_cut", prefix(hello({sni}, 255), 300), error("not enough bytes for the SessionID")},
      {"47_bytes_cipher_length_read", prefix(kBare, 47), error("not enough bytes for the cipher list")},
      {"cipher_list_cut", prefix(kBare, 49), error("not enough bytes for the cipher list")},
      {"ends_after_compression_methods", prefix(kBare, 50),
       error("not enough bytes for the compression length")},
      {"one_byte_after_compression", prefix(kBare, 51), error("not enough bytes to be an SN block")},
      // The extension block.
      {"no_extensions_at_all", kBare,
       error("finished parsing the extension block without finding an SN block")},
      {"bonkers_length", helloAround(cat({be16(0xffff), sni})), error("extension looks bonkers")},
      {"extensions_length_one_too_many", helloAround(cat({be16(sni.size() + 1), sni})),
       error("extension looks bonkers")},
      {"no_sni", hello({ext(10, {0, 2, 0, 0x1d}), ext(43, {2, 3, 4})}),
       error("finished parsing the extension block without finding an SN block")},
      {"sni_last_empty_data", hello({ext(10, {0, 2, 0, 0x1d}), ext(0, {})}),
       error("finished parsing the extension block without finding an SN block")},
      {"sni_only_empty_data", hello({ext(0, {})}),
       error("finished parsing the extension block without finding an SN block")},
      // The first extension claims 0x100 bytes: the walk jumps past X and ends.
      {"sni_after_extension_running_past_x", hello({cat({be16(10), be16(0x100), {0, 2, 0, 0x1d}}), sni}),
       error("finished parsing the extension block without finding an SN block")},
      {"sni_type_high_byte_only", hello({ext(0x0100, nameList(entry(0, "a.example")))}),
       error("finished parsing the extension block without finding an SN block")},
      {"sni_data_runs_past_read", hello({cat({be16(0), be16(40), nameList(entry(0, "shop.example.test"))})}),
       error("server_name extension length 40 runs past the end of the data read (22 bytes left)")},
      {"sni_data_past_x_within_read",
       helloAround(cat({be16(5), be16(0), be16(11), nameList(entry(0, "a.test"))})), name("a.test")},
      {"bytes_after_extensions_ignored", helloAround(cat({be16(sni.size()), sni, text("trailing")})),
       name("shop.example.test")},
      // The SN block (ServerNameList).
      {"sni_last", hello({ext(10, {0, 2, 0, 0x1d}), ext(43, {2, 3, 4}), sni}), name("shop.example.test")},
      {"sni_first", hello({sni, ext(10, {0, 2, 0, 0x1d})}), name("shop.example.test")},
      {"first_sni_extension_wins", hello({serverName("first.test"), serverName("second.test")}),
       name("first.test")},
      {"sn_block_two_bytes", hello({ext(0, be16(0))}),
       error("finished parsing the SN block without finding an SNI")},
      {"sn_block_one_byte", hello({ext(0, {0})}),
       error("finished parsing the SN block without finding an SNI")},
      {"list_length_past_block", hello({ext(0, cat({be16(50), entry(0, "a.test")}))}),
       error("finished parsing the SN block without finding an SNI")},
      {"first_entry_not_host_name", hello({ext(0, nameList(cat({entry(1, "x.test"), entry(0, "a.test")})))}),
       error("finished parsing the SN block without finding an SNI")},
      {"sni_block_too_short", hello({ext(0, {0, 1, 0})}), error("SNI block too short")},
      {"sni_block_too_short_one_length_byte", hello({ext(0, {0, 2, 0, 5})}), error("SNI block too short")},
      {"name_length_10_with_6_bytes", hello({ext(0, cat({be16(9), {0}, be16(10), text("a.test")}))}),
       error("SNI length 10 exceeds available data 6")},
      {"name_length_past_list", hello({ext(0, cat({be16(3), {0}, be16(6), text("a.test")}))}),
       name("a.test")},
      // Names come back exactly as sent.
      {"empty_name", hello({serverName("")}), name("")},
      {"capitals_kept", hello({serverName("Shop.Example.TEST")}), name("Shop.Example.TEST")},
      {"trailing_dot_kept", hello({serverName("shop.example.test.")}), name("shop.example.test.")},
      {"no_character_check", hello({serverName("a b\x01/\xff")}), name("a b\x01/\xff")},
      {"long_session_id", hello({sni}, 32), name("shop.example.test")},
      {"session_id_255", hello({sni}, 255), name("shop.example.test")},
      // Neither record nor handshake header is checked.
      {"record_header_ignored",
       [&] {
         Bytes b = hello({sni});
         b[1] = 0xff, b[2] = 0xff, b[3] = 0, b[4] = 1, b[5] = 9, b[6] = b[7] = b[8] = 0xff;
         return b;
       }(),
       name("shop.example.test")},
  };
}

void PrintTo(const CraftedCase& c, std::ostream* os) { *os << c.name; }

class CraftedTest : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedTest, GetHostname) { EXPECT_EQ(outcome(GetParam().data), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(ClientHello, CraftedTest, ::testing::ValuesIn(craftedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the three steps narrow in place --------------------------------------

bool within(Span inner, Span outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST(ClientHelloSteps, EachStepReturnsASubRangeOfItsInput) {
  const Bytes data = hello({ext(10, {0, 2, 0, 0x1d}), serverName("Shop.Example.test")}, 32);
  const Span all(data);

  auto block = detail::getExtensionBlock(all);
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_TRUE(within(*block, all));
  EXPECT_EQ(block->data(), all.data() + 47 + 32 + 2 + 1);
  EXPECT_EQ(block->size(), data.size() - (47 + 32 + 2 + 1));

  auto sn = detail::getSNBlock(*block);
  ASSERT_TRUE(sn) << sn.error().Message();
  EXPECT_TRUE(within(*sn, *block));
  EXPECT_EQ(Bytes(sn->begin(), sn->end()), nameList(entry(0, "Shop.Example.test")));

  auto host = detail::getSNIBlock(*sn);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_TRUE(within(*host, *sn));
  EXPECT_EQ(std::string(host->begin(), host->end()), "Shop.Example.test");
}

TEST(ClientHelloSteps, StepsFailOnTheirOwnInput) {
  const Bytes one{0}, bonkers = cat({be16(9), {0, 0}}), emptyList = be16(0);
  EXPECT_EQ(detail::getExtensionBlock(Span(one)).error().Message(), "not enough bits to be a Client Hello");
  EXPECT_EQ(detail::getSNBlock(Span(one)).error().Message(), "not enough bytes to be an SN block");
  EXPECT_EQ(detail::getSNBlock(Span(bonkers)).error().Message(), "extension looks bonkers");
  EXPECT_EQ(detail::getSNIBlock(Span(emptyList)).error().Message(),
            "finished parsing the SN block without finding an SNI");
  EXPECT_EQ(detail::getSNIBlock(Span()).error().Message(),
            "finished parsing the SN block without finding an SNI");
}

// getExtensionBlock does not look at the first byte; only GetHostname does.
TEST(ClientHelloSteps, ExtensionBlockIgnoresRecordType) {
  Bytes data = hello({serverName("a.test")});
  data[0] = 0x17;
  EXPECT_TRUE(detail::getExtensionBlock(Span(data)));
  EXPECT_EQ(outcome(data), error("doesn't look like a TLS Client Hello"));
}

// ---- real ClientHellos -------------------------------------------------------

struct FixtureCase {
  const char* file;
  std::string want;
};

// Captured with tests/https/fixtures/capture.py from openssl s_client and curl
// (OpenSSL 3.0); large_* are built from openssl_tls13.bin by synthesise.py.
const std::vector<FixtureCase> kFixtures = {
    {"openssl_tls13.bin", name("shop.example.test")},
    {"openssl_tls12.bin", name("shop.example.test")},
    {"openssl_capitals.bin", name("Shop.Example.TEST")},
    {"openssl_ffdhe8192.bin", name("shop.example.test")},
    {"curl.bin", name("shop.example.test")},
    {"openssl_ip_no_sni.bin", error("finished parsing the extension block without finding an SN block")},
    {"curl_ip_no_sni.bin", error("finished parsing the extension block without finding an SN block")},
    {"large_padded.bin", name("shop.example.test")},
    // GetHostname reads the bytes as one range: the second record's header,
    // inside the padding, shifts the walk five bytes short, onto zeros that
    // read as an empty server_name extension.
    {"large_two_records.bin", error("finished parsing the SN block without finding an SNI")},
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureTest, GetHostname) { EXPECT_EQ(outcome(fixture(GetParam().file)), GetParam().want); }

// Every shorter read of a real hello fails cleanly: no crash, no read past
// the end (the bytes sit in an allocation of exactly their size), no name.
TEST_P(FixtureTest, EveryTruncationFails) {
  const Bytes full = fixture(GetParam().file);
  for (size_t n = 0; n < full.size(); ++n) {
    const Exact cut(Span(full).first(n));
    auto r = GetHostname(cut.span());
    ASSERT_FALSE(r) << GetParam().file << " cut to " << n << " gave " << *r;
  }
}

TEST_P(FixtureTest, ProgressCompleteAtTheEnd) {
  const Bytes full = fixture(GetParam().file);
  const auto p = helloBytesNeeded(full);
  EXPECT_EQ(p.state, HelloState::Complete);
  EXPECT_EQ(p.bytes, full.size());
}

// Read in pieces, every prefix asks for more and never for more than the
// whole hello; the last piece completes it.
TEST_P(FixtureTest, ProgressOnEveryPrefix) {
  const Bytes full = fixture(GetParam().file);
  for (size_t n = 0; n < full.size(); ++n) {
    const Exact cut(Span(full).first(n));
    const auto p = helloBytesNeeded(cut.span());
    ASSERT_EQ(p.state, HelloState::NeedMore) << "prefix " << n;
    ASSERT_GT(p.bytes, n);
    ASSERT_LE(p.bytes, full.size()) << "prefix " << n;
  }
}

// The same message cut into two handshake records at every point, including
// inside the 4-byte handshake header, and into three.
TEST_P(FixtureTest, ProgressAcrossRecords) {
  const Bytes full = fixture(GetParam().file);
  if (size_t{full[3]} * 256 + full[4] + 5 != full.size()) GTEST_SKIP() << "already in several records";
  const size_t message = full.size() - 5;
  for (size_t cut = 1; cut < message; ++cut) {
    const Bytes two = splitRecords(full, {cut});
    const auto p = helloBytesNeeded(two);
    ASSERT_EQ(p.state, HelloState::Complete) << "cut at " << cut;
    ASSERT_EQ(p.bytes, full.size() + 5);
  }
  const Bytes three = splitRecords(full, {2, message / 2});
  EXPECT_EQ(helloBytesNeeded(three).bytes, full.size() + 10);
  for (size_t n = 0; n < three.size(); ++n) {
    const Exact cut(Span(three).first(n));
    const auto p = helloBytesNeeded(cut.span());
    ASSERT_EQ(p.state, HelloState::NeedMore) << "prefix " << n;
    ASSERT_GT(p.bytes, n);
    ASSERT_LE(p.bytes, three.size()) << "prefix " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(ClientHello, FixtureTest, ::testing::ValuesIn(kFixtures), [](const auto& info) {
  std::string n = info.param.file;
  return n.substr(0, n.find('.'));
});

TEST(ClientHelloFixtures, LargeHelloNeedsMoreThanOneSegment) {
  const Bytes large = fixture("large_padded.bin");
  ASSERT_GT(large.size(), 1500u);
  // What a first read of one 1460-byte segment holds.
  const Bytes first = prefix(large, 1460);
  EXPECT_EQ(outcome(first), error("extension looks bonkers"));
  const auto p = helloBytesNeeded(first);
  EXPECT_EQ(p.state, HelloState::NeedMore);
  EXPECT_EQ(p.bytes, large.size());
  // The relay reads on, then parses everything read.
  EXPECT_EQ(outcome(large), name("shop.example.test"));
}

TEST(ClientHelloFixtures, TwoRecordHelloCompletesAcrossBoth) {
  const Bytes two = fixture("large_two_records.bin");
  EXPECT_EQ(helloBytesNeeded(two).state, HelloState::Complete);
  EXPECT_EQ(helloBytesNeeded(two).bytes, two.size());
  // Up to the end of the first record the message is known to need the second.
  const auto p = helloBytesNeeded(prefix(two, 5 + 1400));
  EXPECT_EQ(p.state, HelloState::NeedMore);
  EXPECT_EQ(p.bytes, two.size());
}

// A server_name extension beyond the first 2048 bytes cannot be reached in a
// 2048-byte read; the walk stops at the extensions length.
TEST(ClientHelloFixtures, SniBeyond2048Bytes) {
  const Bytes big = hello({ext(21, zeros(2100)), serverName("far.example.test")});
  EXPECT_EQ(outcome(big), name("far.example.test"));
  EXPECT_EQ(outcome(prefix(big, 2048)), error("extension looks bonkers"));
  EXPECT_EQ(helloBytesNeeded(prefix(big, 2048)).bytes, big.size());
}

// ---- helloBytesNeeded on crafted headers -----------------------------------

struct ProgressCase {
  const char* name;
  Bytes data;
  HelloState state;
  size_t bytes;
  size_t limit = kMaxHelloBytes;
};

std::vector<ProgressCase> progressCases() {
  const Bytes h = hello({serverName("shop.example.test")});
  const size_t n = h.size();
  auto with = [&h](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    Bytes b = h;
    for (auto [at, v] : edits) b[at] = v;
    return b;
  };
  using enum HelloState;
  return {
      {"empty", {}, NeedMore, 9},
      {"type_only", {22}, NeedMore, 9},
      {"record_header_only", prefix(h, 5), NeedMore, 9},
      {"handshake_type_only", prefix(h, 6), NeedMore, 9},
      {"handshake_header", prefix(h, 9), NeedMore, n},
      {"one_byte_short", prefix(h, n - 1), NeedMore, n},
      {"complete", h, Complete, n},
      {"bytes_after_the_message", cat({h, {23, 3, 3, 0, 1, 0}}), Complete, n},
      {"plain_http", text("GET / HTTP/1.1\r\n"), NotTLS, 0},
      {"one_letter", text("G"), NotTLS, 0},
      {"alert_record", with({{0, 21}}), NotTLS, 0},
      {"version_not_3", with({{1, 2}}), NotTLS, 0},
      {"version_cut_off", {22, 2}, NotTLS, 0},
      {"server_hello", with({{5, 2}}), NotTLS, 0},
      {"empty_record", cat({{22, 3, 1, 0, 0}, h}), NotTLS, 0},
      {"record_of_16384", with({{3, 0x40}, {4, 0x00}}), Complete, n},
      {"record_too_long", with({{3, 0x40}, {4, 0x01}}), TooLarge, 0},
      // Record and handshake lengths that end the message at or just past 16 KiB.
      {"message_at_limit", with({{3, 0x3f}, {4, 0xfb}, {6, 0}, {7, 0x3f}, {8, 0xf7}}), NeedMore, 16384},
      {"message_past_limit", with({{3, 0x3f}, {4, 0xfc}, {6, 0}, {7, 0x3f}, {8, 0xf8}}), TooLarge, 0},
      {"message_past_short_record", with({{6, 0}, {7, 0x3f}, {8, 0xf7}}), TooLarge, 0},
      {"handshake_length_16m", with({{6, 0xff}, {7, 0xff}, {8, 0xff}}), TooLarge, 0},
      {"limit_is_the_size", h, Complete, n, n},
      {"limit_one_short", h, TooLarge, 0, n - 1},
      {"tiny_limit", {}, TooLarge, 0, 8},
      {"second_record_not_handshake",
       [&] {
         Bytes b = splitRecords(h, {20});
         b[5 + 20] = 23;
         return b;
       }(),
       NotTLS, 0},
      {"second_record_missing", prefix(splitRecords(h, {20}), 25), NeedMore, n + 5},
      {"header_split_1_3", prefix(splitRecords(h, {1}), 6), NeedMore, 14},
      {"header_split_then_length", prefix(splitRecords(h, {1}), 14), NeedMore, n + 5},
      {"three_records", splitRecords(h, {2, 30}), Complete, n + 10},
      {"second_record_too_long",
       [&] {
         Bytes b = splitRecords(h, {20});
         b[5 + 20 + 3] = 0x40, b[5 + 20 + 4] = 0x01;
         return b;
       }(),
       TooLarge, 0},
      {"many_tiny_records_past_limit",
       [&] {
         // One handshake byte per record: the headers alone pass the limit,
         // which is told before the alert record that follows is reached.
         Bytes b = prefix(h, 9);
         b[3] = 0, b[4] = 4, b[6] = 0, b[7] = 0, b[8] = 200;
         for (int i = 0; i < 60; ++i) b.insert(b.end(), {22, 3, 1, 0, 1, 0});
         b.insert(b.end(), {21, 3, 3, 0, 2, 2, 40});
         return b;
       }(),
       TooLarge, 0, 400},
  };
}

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, HelloBytesNeeded) {
  const ProgressCase& c = GetParam();
  const Exact exact(c.data);
  const auto p = helloBytesNeeded(exact.span(), c.limit);
  EXPECT_EQ(p.state, c.state);
  EXPECT_EQ(p.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(ClientHello, ProgressTest, ::testing::ValuesIn(progressCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veilgate::net
