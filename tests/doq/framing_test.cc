/*
 * Checks how a query is cut out of a stream's bytes and prepared, and how a reply is framed, all
 * on byte vectors without a network. The framings differ by a two-byte big-endian length ahead of
 * the message, and the protocol name decides which one holds. PrepareQuery works in place, so its
 * tests look at the buffer as well as at the result.
 */
#include "doq/framing.h"

#include <gtest/gtest.h>

#include "support/doq_peers.h"

namespace veilgate::doq {
namespace {

using testing::KeepaliveQuery;
using testing::Query;

// The size is read before the insert shifts anything: 300 bytes get the prefix 1, 44. Two bytes
// hold at most 65535.
std::vector<uint8_t> prefixed(std::vector<uint8_t> m) {
  m.insert(m.begin(), {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())});
  return m;
}

TEST(DoQFraming, QueryBytes) {
  const auto q = Query("shop.example.");
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    Framing framing;
    std::optional<size_t> size;  // of the message found, or dropped
  };
  const Case cases[] = {
      {"raw query", q, Framing::Raw, q.size()},
      {"prefixed query", prefixed(q), Framing::LengthPrefixed, q.size()},
      {"prefixed read as raw keeps the prefix", prefixed(q), Framing::Raw, q.size() + 2},
      {"12 bytes", std::vector<uint8_t>(12), Framing::Raw, std::nullopt},
      {"16 bytes", std::vector<uint8_t>(16), Framing::Raw, std::nullopt},
      {"17 bytes", std::vector<uint8_t>(17), Framing::Raw, 17},
      {"empty", {}, Framing::LengthPrefixed, std::nullopt},
      {"prefix too long",
       [&] {
         // The low length byte now claims one byte more than the stream holds.
         auto s = prefixed(q);
         s[1]++;
         return s;
       }(),
       Framing::LengthPrefixed, std::nullopt},
      {"65536 raw bytes", std::vector<uint8_t>(65536), Framing::Raw, std::nullopt},
  };
  for (const Case& tc : cases) {
    auto stream = tc.stream;
    auto got = QueryBytes(stream, tc.framing);
    ASSERT_EQ(got.has_value(), tc.size.has_value()) << tc.name;
    if (got) {
      EXPECT_EQ(got->size(), *tc.size) << tc.name;
    }
  }
  EXPECT_EQ(FramingFor("doq"), Framing::LengthPrefixed);
  for (auto draft : {"doq-i00", "doq-i01", "doq-i02", "dq", ""}) EXPECT_EQ(FramingFor(draft), Framing::Raw);
}

TEST(DoQFraming, PrepareQueryKeepsWhatDecodes) {
  auto q = Query("shop.example.", 0x9999, 1232);
  const size_t whole = q.size();
  q.push_back(0xff);  // trailing byte
  auto prepared = PrepareQuery(q);
  // The size stops where the decoded message ends, leaving out the 0xff; the ID is zeroed in the
  // buffer itself.
  EXPECT_EQ(prepared.size, whole);
  EXPECT_FALSE(prepared.keepalive);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[1], 0);

  // Claims two more answers than it has: the question and OPT... stay up to
  // the first record that fails.
  auto broken = Query("shop.example.", 1);
  broken[7] = 2;  // ANCOUNT 2, no answers present
  auto p2 = PrepareQuery(broken);
  EXPECT_EQ(p2.size, broken.size());
  // The count is rewritten to match the records that decoded, here none.
  EXPECT_EQ(broken[7], 0);
  EXPECT_EQ(broken[5], 1);  // the question kept

  auto ka = KeepaliveQuery("shop.example.");
  EXPECT_TRUE(PrepareQuery(ka).keepalive);
}

TEST(DoQFraming, FrameReply) {
  const std::vector<uint8_t> m{1, 2, 3};
  EXPECT_EQ(FrameReply(m, Framing::Raw), m);
  EXPECT_EQ(FrameReply(m, Framing::LengthPrefixed), (std::vector<uint8_t>{0, 3, 1, 2, 3}));
}

}  // namespace
}  // namespace veilgate::doq
