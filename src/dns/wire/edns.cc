/*
 * Finds options of an OPT record by a linear scan and parses the Client Subnet one on request.
 */
#include "dns/wire/edns.h"

namespace veilgate::dns::wire {

std::optional<std::span<const uint8_t>> EdnsView::FindOption(uint16_t code) const {
  for (EdnsOption opt : Options())
    if (opt.code == code) return opt.data;
  return std::nullopt;
}

Result<std::optional<ClientSubnet>> EdnsView::Subnet() const {
  auto data = FindOption(kOptionClientSubnet);
  // A missing option is a success that holds nothing; only a malformed one is an error.
  if (!data) return std::optional<ClientSubnet>();
  auto cs = ClientSubnet::Parse(*data);
  if (!cs) return std::unexpected(cs.error());
  return std::optional<ClientSubnet>(*cs);
}

}  // namespace veilgate::dns::wire
