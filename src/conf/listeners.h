// Listener port ranges: the configured bind address plus its additional
// ports and port ranges ("8080", "8081-8083") become the list of addresses
// the relays listen on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "log/logger.h"

namespace veilgate::conf {

// Every port of the items, in order: single ports as they come, ranges in
// increasing order. Ports are 1 to 65535; duplicates stay.
Result<std::vector<uint16_t>> parseRanges(const std::vector<std::string>& items);

// The bind address ("0.0.0.0:80", "[::]:443") in normal form, then the same
// IP address with each additional port. An empty bind address gives no
// listeners. Host names and a missing host are refused.
Result<std::vector<std::string>> parseBinders(std::string_view bindAddr,
                                              const std::vector<std::string>& additional);

// Config.BindHTTPListeners from BindHTTP and BindHTTPAdditional; on failure
// the list is left as it was. Nothing is logged here.
Status SetBindHTTPListeners(Config& config, const log::Logger& logger);
// The same for BindHTTPS, BindHTTPSAdditional and BindHTTPSListeners.
Status SetBindHTTPSListeners(Config& config, const log::Logger& logger);

}  // namespace veilgate::conf
