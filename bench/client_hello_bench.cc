// Cost of reading the server name out of real ClientHellos, once per
// accepted HTTPS connection, and of the header check the relay makes after
// every read while a hello is arriving.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/client_hello.h"

namespace {

std::vector<uint8_t> fixture(const char* name) {
  const char* root = std::getenv("VG_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/tests/https/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void GetHostname(benchmark::State& state, const char* file) {
  const std::vector<uint8_t> hello = fixture(file);
  if (!veilgate::net::GetHostname(hello)) {
    state.SkipWithError(
        "fixture missing or without a name; run from the repository root or set VG_SOURCE_DIR");
    return;
  }
  for (auto _ : state) {
    auto name = veilgate::net::GetHostname(hello);
    benchmark::DoNotOptimize(name);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(hello.size()));
}

void HelloBytesNeeded(benchmark::State& state, const char* file) {
  const std::vector<uint8_t> hello = fixture(file);
  if (hello.empty()) {
    state.SkipWithError("fixture missing; run from the repository root or set VG_SOURCE_DIR");
    return;
  }
  for (auto _ : state) {
    auto progress = veilgate::net::helloBytesNeeded(hello);
    benchmark::DoNotOptimize(progress);
  }
}

// curl: 517 bytes, server_name first. large: 1,927 bytes, server_name after
// a 1,600-byte extension. two_records: the large one in two records.
BENCHMARK_CAPTURE(GetHostname, curl, "curl.bin");
BENCHMARK_CAPTURE(GetHostname, openssl_tls13, "openssl_tls13.bin");
BENCHMARK_CAPTURE(GetHostname, large, "large_padded.bin");
BENCHMARK_CAPTURE(HelloBytesNeeded, curl, "curl.bin");
BENCHMARK_CAPTURE(HelloBytesNeeded, two_records, "large_two_records.bin");

}  // namespace
