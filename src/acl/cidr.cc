#include "acl/cidr.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/quote.h"

namespace veilgate::acl {

namespace {

using U128 = unsigned __int128;

// Sorts the ranges, counts the distinct ones, and merges overlapping or
// touching ones so that a lookup is one binary search.
template <class T>
size_t mergeRanges(std::vector<std::pair<U128, U128>>& ranges, std::vector<T>& firsts,
                   std::vector<T>& lasts) {
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  for (const auto& [f, l] : ranges) {
    if (!firsts.empty() && (f <= lasts.back() || f - 1 == lasts.back())) {
      lasts.back() = std::max(lasts.back(), static_cast<T>(l));
    } else {
      firsts.push_back(static_cast<T>(f));
      lasts.push_back(static_cast<T>(l));
    }
  }
  firsts.shrink_to_fit();
  lasts.shrink_to_fit();
  return ranges.size();
}

template <class T>
bool inRanges(const std::vector<T>& firsts, const std::vector<T>& lasts, T address) {
  auto it = std::upper_bound(firsts.begin(), firsts.end(), address);
  if (it == firsts.begin()) return false;
  return address <= lasts[static_cast<size_t>(it - firsts.begin()) - 1];
}

}  // namespace

Result<Network> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Failf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::optional<net::IP> ip = net::IP::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return invalid();

  std::string_view lengthText = text.substr(slash + 1);
  int length = 0;
  size_t i = 0;
  for (; i < lengthText.size() && lengthText[i] >= '0' && lengthText[i] <= '9'; ++i) {
    length = length * 10 + (lengthText[i] - '0');
    if (length > 0xFFFF) return invalid();
  }
  const int bits = ip->Is4() ? 32 : 128;
  if (i == 0 || i != lengthText.size() || length > bits) return invalid();

  U128 value = 0;
  for (size_t k = 0; k < ip->Size(); ++k) value = (value << 8) | ip->Bytes()[k];
  const int hostBits = bits - length;
  const U128 hostMask = hostBits == 128 ? ~U128{0} : ((U128{1} << hostBits) - 1);
  Network n;
  n.v4 = ip->Is4();
  n.first = value & ~hostMask;
  n.last = n.first | hostMask;
  return n;
}

NetworkSet NetworkSet::Builder::Build() {
  NetworkSet set;
  set.count_ = mergeRanges(v4_, set.v4First_, set.v4Last_) + mergeRanges(v6_, set.v6First_, set.v6Last_);
  return set;
}

bool NetworkSet::Contains(const net::IP& ip) const {
  if (!ip.IsValid() || !ip.Zone().empty()) return false;
  const uint8_t* b = ip.Bytes();
  if (ip.Is4() || ip.Is4In6()) {
    if (ip.Is6()) b += 12;
    uint32_t a = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return inRanges(v4First_, v4Last_, a);
  }
  U128 a = 0;
  for (int k = 0; k < 16; ++k) a = (a << 8) | b[k];
  return inRanges(v6First_, v6Last_, a);
}

CIDRList::CIDRList() : sets_(std::make_shared<const Sets>()) {}

CIDRList::CIDRList(log::Logger logger) : CIDRList() { logger_ = std::move(logger); }

CIDRList::~CIDRList() { worker_.Stop(); }

Status CIDRList::ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) {
  const conf::Tree settings = tree.Sub("acl.cidr");
  worker_.Stop();  // a second start replaces the first one's loader
  logger_ = logger;
  {
    std::unique_lock lock(mu_);
    sets_ = std::make_shared<const Sets>();
  }
  Path = settings.Text("path");
  priority_ = static_cast<uint64_t>(settings.Int("priority"));
  RefreshInterval = settings.Duration("refresh_interval");
  if (RefreshInterval < std::chrono::nanoseconds::zero())
    return Fail("acl.cidr.refresh_interval must not be negative");
  if (RefreshInterval == std::chrono::nanoseconds::zero())
    VG_INFO(logger_, "refresh_interval is 0s: the list is loaded once and never reloaded");
  loadCIDRCSVWorker(Path, RefreshInterval);
  return Ok();
}

void CIDRList::loadCIDRCSVWorker(std::string path, std::chrono::nanoseconds interval) {
  // A failed load says nothing here: a failed fetch was logged by the list
  // source, and the sets in force stay.
  auto load = [this, path] { (void)LoadCIDRCSV(path); };
  worker_.Start(
      [load] {
        load();
        return true;
      },
      load, interval, ReloadWorker::Tick::FromStart);
}

void CIDRList::Stop() { worker_.Stop(); }

Status CIDRList::LoadCIDRCSV(std::string_view path) {
  NetworkSet::Builder allow;
  NetworkSet::Builder reject;
  VG_INFO(logger_, "Loading the CIDR from file/url");
  auto addLine = [&](std::string_view line) {
    std::string_view network = line;
    std::string_view action;
    if (size_t comma = line.find(','); comma != std::string_view::npos) {
      network = line.substr(0, comma);
      action = line.substr(comma + 1);
    } else {
      VG_INFO(logger_, fmt::format("{} is not a valid csv line, assuming reject", line));
    }
    Result<Network> parsed = ParseCIDR(network);
    if (!parsed) {
      // A bare address: an IPv4 one becomes its host, an IPv6 one its /32.
      parsed = ParseCIDR(std::string(network) + "/32");
      if (!parsed) {
        VG_ERROR(logger_, parsed.error().Message());
        return true;
      }
    }
    (action == "allow" ? allow : reject).Insert(*parsed);
    return true;
  };
  Status read = ReadListSource(logger_, path, "CIDR list is a URL, trying to fetch", addLine);
  if (!read) return read;

  auto fresh = std::make_shared<const Sets>(Sets{allow.Build(), reject.Build()});
  const size_t count = fresh->AllowRanger.Count() + fresh->RejectRanger.Count();
  {
    std::unique_lock lock(mu_);
    sets_.swap(fresh);
  }
  fresh.reset();  // the previous sets are freed here, not under the lock
  VG_INFO(logger_, fmt::format("{} cidr(s) loaded", count));
  return Ok();
}

Status CIDRList::Decide(ConnInfo& info) {
  VG_DEBUG(logger_, "deciding on cidr acl", log::kv("conn", info.String()));
  // The source is judged by the host part of its text form. For a valid,
  // zone-free address that text always splits and parses back to the same
  // address, so only other sources take the text road (and its allocations).
  const net::IP* address = &info.SrcIP.ip;
  std::optional<net::IP> parsed;
  if (!address->IsValid() || !address->Zone().empty()) {
    std::string text = info.SrcIP.String();
    std::string why;
    std::optional<net::HostPort> hostPort = net::SplitHostPort(text, &why);
    if (!hostPort) return Wrap(fmt::format("failed to parse source IP {}", Quote(text)), Error(why));
    parsed = net::IP::Parse(hostPort->host);
    if (!parsed) parsed = net::IP();  // no address: matches no network
    address = &*parsed;               // a zoned address matches none either
  }

  const std::string_view incoming = info.Decision.empty() ? kAccept : info.Decision;
  std::shared_lock lock(mu_);
  if (sets_->RejectRanger.Contains(*address)) info.Decision = kReject;
  if (sets_->AllowRanger.Contains(*address)) info.Decision = incoming;
  return Ok();
}

}  // namespace veilgate::acl
