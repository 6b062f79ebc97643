#include "httpproxy/byte_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "httpproxy/exchange.h"

namespace veilgate::httpproxy {
namespace {

// A buffer given back between requests returns its block to the thread's
// free list, and the next request gets the same memory back.
TEST(BytePool, BufferMemoryIsReusedAcrossRequests) {
  PooledFlatBuffer buf(1 << 20);
  buf.reserve(32 * 1024);
  const void* first = buf.data().data();
  const size_t idle = PooledBlocksIdleForTest();
  buf.shrink_to_fit();
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(PooledBlocksIdleForTest(), idle + 1);
  buf.reserve(32 * 1024);
  EXPECT_EQ(buf.data().data(), first);
  EXPECT_EQ(PooledBlocksIdleForTest(), idle);
}

// A header of a megabyte is heap memory that goes back to the allocator:
// it is not kept in the free lists for the next request.
TEST(BytePool, BigBuffersAreNotKept) {
  PooledFlatBuffer buf(16 << 20);
  const size_t idle = PooledBlocksIdleForTest();
  auto room = buf.prepare(1 << 20);
  buf.commit(room.size());
  buf.consume(buf.size());
  buf.shrink_to_fit();
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(PooledBlocksIdleForTest(), idle);
}

// Bytes already received of the next request survive the release.
TEST(BytePool, PendingBytesSurviveTheRelease) {
  PooledFlatBuffer buf(1 << 20);
  buf.reserve(32 * 1024);
  auto room = buf.prepare(5);
  std::memcpy(room.data(), "GET /", 5);
  buf.commit(5);
  buf.shrink_to_fit();
  ASSERT_EQ(buf.size(), 5u);
  EXPECT_EQ(std::string_view(static_cast<const char*>(buf.data().data()), 5), "GET /");
}

TEST(BytePool, BlocksAreTakenOnceAndGivenBack) {
  const size_t idle = PooledBlocksIdleForTest();
  {
    PooledBlock b;
    b.Take(64 * 1024);
    ASSERT_TRUE(b);
    b.data()[64 * 1024 - 1] = 1;  // all of it is usable
    unsigned char* at = b.data();
    b.Take(64 * 1024);  // already held: the same block
    EXPECT_EQ(b.data(), at);
  }
  EXPECT_EQ(PooledBlocksIdleForTest(), idle + 1);
}

// A request's texts go back to the thread's spares between requests and
// come out again with their room; a header of megabytes is not kept.
TEST(PooledTexts, ComeBackGrownButNotHuge) {
  PooledTexts a;
  a.Get().requestHeader.assign(300, 'x');
  a.Get().responseHeader.assign(1 << 20, 'y');
  const RequestTexts* first = &a.Get();
  a.Release();
  PooledTexts b;
  EXPECT_EQ(&b.Get(), first);
  EXPECT_GE(b.Get().requestHeader.capacity(), 300u);
  EXPECT_LE(b.Get().responseHeader.capacity(), 4096u);
  b.Release();
}

}  // namespace
}  // namespace veilgate::httpproxy
