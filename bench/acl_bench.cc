// The chain walk that runs for every DNS question, TLS connection and HTTP
// request: an empty chain, and four trivial lists (the walk's own cost: one
// virtual call per list, no lookups).
#include <benchmark/benchmark.h>

#include <memory>

#include "acl/acl.h"

namespace veilgate::acl {
namespace {

class TrivialList : public ACL {
 public:
  TrivialList(std::string_view name, Decision writes) : name_(name), writes_(writes) {}
  Status ConfigAndStart(const log::Logger&, const conf::Tree&) override { return Ok(); }
  Status Decide(ConnInfo& info) override {
    if (!writes_.empty()) info.Decision = writes_;
    return Ok();
  }
  std::string_view Name() const override { return name_; }
  uint64_t Priority() const override { return 0; }
  void Stop() override {}

 private:
  std::string_view name_;
  Decision writes_;
};

ConnInfo sampleInfo() {
  ConnInfo info;
  info.SrcIP = {*net::IP::Parse("198.51.100.7"), 5353};
  info.Domain = "shop.example.";
  return info;
}

void BM_MakeDecisionEmptyChain(benchmark::State& state) {
  const Chain chain;
  ConnInfo info = sampleInfo();
  for (auto _ : state) {
    info.Decision = {};
    benchmark::DoNotOptimize(MakeDecision(info, chain));
    benchmark::DoNotOptimize(info.Decision);
  }
}
BENCHMARK(BM_MakeDecisionEmptyChain);

void BM_MakeDecisionFourLists(benchmark::State& state) {
  const Chain chain = {std::make_shared<TrivialList>("geoip", Decision{}),
                       std::make_shared<TrivialList>("domain", kProxyIP),
                       std::make_shared<TrivialList>("cidr", Decision{}),
                       std::make_shared<TrivialList>("override", kOverride)};
  ConnInfo info = sampleInfo();
  for (auto _ : state) {
    info.Decision = {};
    benchmark::DoNotOptimize(MakeDecision(info, chain));
    benchmark::DoNotOptimize(info.Decision);
  }
}
BENCHMARK(BM_MakeDecisionFourLists);

}  // namespace
}  // namespace veilgate::acl
