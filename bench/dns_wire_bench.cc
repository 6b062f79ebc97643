// The DNS wire codec on its hot paths: reading a typical upstream response
// (one question, a compressed CNAME and two A records, an OPT record, as
// knotd sent it), answering a query with one synthetic record, and passing
// upstream answers through uncompressed.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "dns/wire/message.h"
#include "dns/wire/writer.h"

namespace {

using namespace veilgate::dns::wire;

// knotd's answer to WwW.Shop.Example. A (tests/dns/wire/testdata/knotd_www_a_response.bin).
const uint8_t kResponse[] = {
    0xa8, 0xd8, 0x85, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x03, 0x57, 0x77, 0x57,
    0x04, 0x53, 0x68, 0x6f, 0x70, 0x07, 0x45, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x00, 0x00, 0x01,
    0x00, 0x01, 0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x06, 0x03, 0x77,
    0x65, 0x62, 0xc0, 0x10, 0xc0, 0x2e, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x04,
    0xc0, 0x00, 0x02, 0x0a, 0xc0, 0x2e, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x04,
    0xc0, 0x00, 0x02, 0x0b, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// kdig's query for it, with EDNS and a Client Subnet option (knotd_www_a_query.bin).
const uint8_t kQuery[] = {0xa8, 0xd8, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x57,
                          0x77, 0x57, 0x04, 0x53, 0x68, 0x6f, 0x70, 0x07, 0x45, 0x78, 0x61, 0x6d, 0x70, 0x6c,
                          0x65, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x0b, 0x00, 0x08, 0x00, 0x07, 0x00, 0x01, 0x18, 0x00, 0xc0, 0x00, 0x02};

// Parse alone: the whole message is checked, names and RDATA names included.
void BM_ParseResponse(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Message::Parse(kResponse);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseResponse);

// Parse and look at every answer the way a resolver does: type, TTL, the
// CNAME target's size, the address bytes.
void BM_ParseAndWalkAnswers(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Message::Parse(kResponse);
    uint32_t sum = 0;
    for (const RecordView& r : m->Answers()) {
      sum += r.Type() + r.Ttl();
      if (r.Type() == kTypeCNAME)
        sum += static_cast<uint32_t>(r.RdataName()->WireSize());
      else
        sum += r.RawRdata()[3];
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ParseAndWalkAnswers);

// The question handler's synthetic answer: parse the query, start the reply,
// one A record owned by the question name.
void BM_BuildSyntheticReply(benchmark::State& state) {
  std::array<uint8_t, 1232> out;
  const uint8_t address[4] = {203, 0, 113, 7};
  for (auto _ : state) {
    auto q = Message::Parse(kQuery);
    auto w = StartReply(out, *q);
    (void)w->AddRecord(Section::Answer, q->FirstQuestion()->name, kTypeA, kClassIN, 3600, address);
    auto reply = w->Finish();
    benchmark::DoNotOptimize(reply.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildSyntheticReply);

// The pass-through path: the upstream's answers, names written whole, into
// the reply to the client's query.
void BM_RelayUpstreamAnswers(benchmark::State& state) {
  std::array<uint8_t, 1232> out;
  for (auto _ : state) {
    auto q = Message::Parse(kQuery);
    auto upstream = Message::Parse(kResponse);
    auto w = StartReply(out, *q);
    for (const RecordView& r : upstream->Answers()) (void)w->AddRecord(Section::Answer, r);
    auto reply = w->Finish();
    benchmark::DoNotOptimize(reply.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RelayUpstreamAnswers);

void BM_BuildQuery(benchmark::State& state) {
  std::array<uint8_t, 512> out;
  for (auto _ : state) {
    auto n = BuildQuery(out, {.id = 7, .name = "www.shop.example.", .type = kTypeA, .ednsPayload = 1232});
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BuildQuery);

}  // namespace
