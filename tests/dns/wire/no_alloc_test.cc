// The per-packet paths allocate nothing: reading a message and its views,
// answering a query, relaying upstream answers, reporting "full". Counted by
// replacing the global allocator in this test binary.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "dns/wire/message.h"
#include "dns/wire/record.h"
#include "dns/wire/writer.h"
#include "wire_builder.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace veilgate::dns::wire {
namespace {

using namespace testing;  // the wire helpers

// Keeps a value alive past the optimiser.
template <class T>
void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// Counts the allocations made while f runs.
template <class F>
size_t allocationsIn(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(NoAllocation, HotPaths) {
  const Bytes query = testdata("knotd_www_a_query.bin");
  const Bytes upstream = testdata("knotd_www_a_response.bin");
  ASSERT_FALSE(query.empty());
  ASSERT_FALSE(upstream.empty());
  std::array<uint8_t, 1232> out;
  std::array<uint8_t, 40> small;
  const uint8_t address[4] = {203, 0, 113, 7};

  size_t n = allocationsIn([&] {
    // Read the query, its question and its Client Subnet.
    auto q = Message::Parse(span(query));
    ASSERT_TRUE(q);
    auto cs = q->Edns()->Subnet();
    ASSERT_TRUE(cs && *cs);
    // A synthetic answer.
    auto w = StartReply(out, *q);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->AddRecord(Section::Answer, q->FirstQuestion()->name, kTypeA, kClassIN, 3600, address));
    ASSERT_FALSE(w->Finish().empty());
    // Upstream answers relayed, names written whole.
    auto up = Message::Parse(span(upstream));
    ASSERT_TRUE(up);
    auto relay = StartReply(out, *q);
    for (const RecordView& r : up->Answers()) {
      ASSERT_TRUE(relay->AddRecord(Section::Answer, r));
      ASSERT_TRUE(r.RdataWireSize() > 0);
    }
    // A reply that does not fit reports "full".
    auto tight = StartReply(small, *q);
    ASSERT_TRUE(tight);
    bool full = false;
    for (const RecordView& r : up->Answers())
      if (!tight->AddRecord(Section::Answer, r)) full = true;
    ASSERT_TRUE(full);
    // Names compared and copied.
    ASSERT_TRUE(up->FirstQuestion()->name.EqualsIgnoreCase(q->FirstQuestion()->name));
    uint8_t name[kMaxNameSize];
    ASSERT_GT(q->FirstQuestion()->name.CopyTo(name), 0u);
    ASSERT_TRUE(BuildQuery(out, {.id = 1, .name = "www.shop.example.", .ednsPayload = 1232}));
  });
  EXPECT_EQ(n, 0u);

  // The counter does see allocations: owned copies are meant to make them.
  auto up = Message::Parse(span(upstream));
  ASSERT_TRUE(up);
  EXPECT_GT(allocationsIn([&] { keep(Record::From(*up->Answers().begin())); }), 0u);
}

}  // namespace
}  // namespace veilgate::dns::wire
