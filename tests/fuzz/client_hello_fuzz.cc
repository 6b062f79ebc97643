// ClientHello parsing of arbitrary bytes: GetHostname and its three steps
// must never read outside the input, and a returned name must be bytes of
// the input; helloBytesNeeded must give a consistent answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "net/client_hello.h"

namespace {

using veilgate::net::HelloState;
namespace detail = veilgate::net::detail;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// The walk of GetHostname step by step, checking that each step narrows its
// input; the host-name bytes, or nothing when a step fails.
std::optional<std::span<const uint8_t>> walk(std::span<const uint8_t> in) {
  if (in.empty() || in[0] != 22) return std::nullopt;
  auto ext = detail::getExtensionBlock(in);
  if (!ext) return std::nullopt;
  check(within(*ext, in));
  auto sn = detail::getSNBlock(*ext);
  if (!sn) return std::nullopt;
  check(within(*sn, *ext));
  auto host = detail::getSNIBlock(*sn);
  if (!host) return std::nullopt;
  check(within(*host, *sn));
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  auto name = veilgate::net::GetHostname(in);
  const auto host = walk(in);
  const bool found = host.has_value();
  check(name.has_value() == found);
  if (name) {
    check(name->size() == host->size());
    check(host->empty() || std::memcmp(name->data(), host->data(), host->size()) == 0);
  } else {
    check(!name.error().Message().empty());
  }

  const auto progress = veilgate::net::helloBytesNeeded(in);
  switch (progress.state) {
    case HelloState::Complete:
      check(progress.bytes >= 9 && progress.bytes <= size && progress.bytes <= veilgate::net::kMaxHelloBytes);
      // What is complete stays complete when cut to its own length.
      check(veilgate::net::helloBytesNeeded(in.first(progress.bytes)).bytes == progress.bytes);
      break;
    case HelloState::NeedMore:
      check(progress.bytes > size && progress.bytes <= veilgate::net::kMaxHelloBytes);
      break;
    case HelloState::NotTLS:
    case HelloState::TooLarge:
      check(progress.bytes == 0);
      break;
  }
  return 0;
}
