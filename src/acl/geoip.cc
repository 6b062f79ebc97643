#include "acl/geoip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace veilgate::acl {

namespace {

// Far above any country database (a few MB; the largest city databases are
// under 100 MB), but a bound on what a misbehaving URL can make us hold.
constexpr size_t kMaxDatabaseBytes = size_t{1} << 30;

// The database bytes, in an anonymous in-memory file: libmaxminddb opens only
// paths, and /proc/self/fd/N names this one. Unlike mapping the configured
// file, a copy is immune to the file being rewritten while it is in use.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("veilgate-geoip", MFD_CLOEXEC)) {}
  ~MemFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  Status Ok() const {
    if (fd_ < 0) return std::unexpected(OSError("memfd_create", "geoip", errno));
    return veilgate::Ok();
  }

  Status Append(std::string_view bytes) {
    if (size_ + bytes.size() > kMaxDatabaseBytes)
      return Failf("geoip db is larger than {} bytes", kMaxDatabaseBytes);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(OSError("write", "geoip memory file", errno));
      bytes.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<size_t>(n);
    }
    return veilgate::Ok();
  }

  size_t Size() const { return size_; }
  std::string ProcPath() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  int fd_;
  size_t size_ = 0;
};

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

std::vector<std::string> lowerAll(std::vector<std::string> list) {
  for (std::string& s : list) s = ToLowerUnicode(s);
  return list;
}

}  // namespace

class MaxMindDB {
 public:
  // Opens the database in file; the mapping outlives the descriptor.
  static Result<std::shared_ptr<const MaxMindDB>> Open(const MemFile& file) {
    auto db = std::shared_ptr<MaxMindDB>(new MaxMindDB());
    int status = MMDB_open(file.ProcPath().c_str(), MMDB_MODE_MMAP, &db->db_);
    if (status != MMDB_SUCCESS) {
      db->open_ = false;
      return Failf("invalid MaxMind DB: {}", MMDB_strerror(status));
    }
    return std::shared_ptr<const MaxMindDB>(std::move(db));
  }
  ~MaxMindDB() {
    if (open_) MMDB_close(&db_);
  }

  // The record's country/iso_code, "" when there is no record or no code.
  Result<std::string> Country(const sockaddr* address) const {
    int mmdbError = MMDB_SUCCESS;
    MMDB_lookup_result_s found = MMDB_lookup_sockaddr(&db_, address, &mmdbError);
    if (mmdbError != MMDB_SUCCESS) return Fail(MMDB_strerror(mmdbError));
    if (!found.found_entry) return std::string();
    // The record must be a map; within it a missing key reads as "no path
    // match", which for a map can only mean the key is absent.
    MMDB_entry_data_s record{};
    int status = MMDB_get_value(&found.entry, &record, nullptr);
    if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
    if (!record.has_data || record.type != MMDB_DATA_TYPE_MAP) return Fail("the geoip record is not a map");
    MMDB_entry_data_s country{};
    status = MMDB_get_value(&found.entry, &country, "country", nullptr);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !country.has_data))
      return std::string();
    if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
    if (country.type != MMDB_DATA_TYPE_MAP) return Fail("country in the geoip record is not a map");
    MMDB_entry_data_s code{};
    status = MMDB_get_value(&found.entry, &code, "country", "iso_code", nullptr);
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || (status == MMDB_SUCCESS && !code.has_data))
      return std::string();
    if (status != MMDB_SUCCESS) return Fail(MMDB_strerror(status));
    if (code.type != MMDB_DATA_TYPE_UTF8_STRING) return Fail("iso_code in the geoip record is not a text");
    // Strings point into the mapped database and are not NUL-terminated.
    return std::string(code.utf8_string, code.data_size);
  }

 private:
  MaxMindDB() { std::memset(&db_, 0, sizeof db_); }

  MMDB_s db_;
  bool open_ = true;
};

GeoIPList::GeoIPList() = default;

GeoIPList::GeoIPList(log::Logger logger) : logger_(std::move(logger)) {}

GeoIPList::~GeoIPList() { worker_.Stop(); }

Status GeoIPList::ConfigAndStart(const log::Logger& logger, const conf::Tree& tree) {
  const conf::Tree settings = tree.Sub("acl.geoip");
  worker_.Stop();  // a second start replaces the first one's loader
  logger_ = logger;
  Path = settings.Text("path");
  priority_ = static_cast<uint64_t>(settings.Int("priority"));
  AllowedCountries = lowerAll(settings.List("allowed"));
  BlockedCountries = lowerAll(settings.List("blocked"));
  Refresh = settings.Duration("refresh_interval");
  if (Refresh < std::chrono::nanoseconds::zero())
    return Fail("acl.geoip.refresh_interval must not be negative");
  if (Refresh == std::chrono::nanoseconds::zero())
    VG_INFO(logger_, "refresh_interval is 0s: the database is loaded once and never reloaded");
  initializeGeoIP();
  return Ok();
}

void GeoIPList::initializeGeoIP() {
  // A first load that fails is never retried: the list then runs without a
  // database for good and lets every client pass.
  auto first = [this] {
    if (Status loaded = loadMMDB(); !loaded) {
      VG_ERROR(logger_, "failed to initialize geoip", log::err(loaded.error()));
      return false;
    }
    return true;
  };
  auto reload = [this] {
    if (Status loaded = loadMMDB(); !loaded)
      VG_WARN(logger_, "failed to reload MMDB", log::err(loaded.error()));
  };
  worker_.Start(first, reload, Refresh, ReloadWorker::Tick::AfterFirstLoad);
}

void GeoIPList::Stop() { worker_.Stop(); }

Status GeoIPList::loadMMDB() {
  VG_INFO(logger_, "loading the geoip db from file/url");
  MemFile memory;
  if (Status ok = memory.Ok(); !ok) return ok;

  if (IsURL(Path)) {
    VG_INFO(logger_, "geoip db path is a URL, trying to fetch");
    std::optional<Error> storeError;
    FetchOptions options;
    options.timeout = std::chrono::seconds(60);
    options.maxRedirects = 10;
    options.onResponse = [&] { VG_INFO(logger_, fmt::format("(re)fetching {}", Path)); };
    options.onBody = [&](std::string_view bytes) {
      if (Status stored = memory.Append(bytes); !stored) {
        storeError = stored.error();
        return false;
      }
      return true;
    };
    FetchResult fetched = FetchURL(Path, options);
    if (storeError) return std::unexpected(*storeError);
    if (fetched.error) return std::unexpected(*fetched.error);
  } else {
    VG_INFO(logger_, fmt::format("(re)loading file: {}", Path));
    int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OSError("open", Path, errno));
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error failed = OSError("read", Path, errno);
        ::close(fd);
        return std::unexpected(failed);
      }
      if (n == 0) break;
      if (Status stored = memory.Append(std::string_view(buf, static_cast<size_t>(n))); !stored) {
        ::close(fd);
        return stored;
      }
    }
    ::close(fd);
  }
  VG_INFO(logger_, fmt::format("geolocation database with {} bytes loaded", memory.Size()));

  Result<std::shared_ptr<const MaxMindDB>> opened = MaxMindDB::Open(memory);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<const MaxMindDB> fresh = std::move(*opened);
  {
    std::unique_lock lock(mu_);
    mmdb_.swap(fresh);
  }
  fresh.reset();  // the previous database is unmapped here, not under the lock
  VG_INFO(logger_, "Loaded MMDB");
  return Ok();
}

bool GeoIPList::hasDatabase() const {
  std::shared_lock lock(mu_);
  return mmdb_ != nullptr;
}

Result<std::string> GeoIPList::lookupCountry(const net::IP& ip) const {
  if (!ip.IsValid() || !ip.Zone().empty()) return Failf("{} is no IP address", ip.String());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address;
  if (ip.Is4() || ip.Is4In6()) {
    // An IPv4-mapped client is the IPv4 client it stands for.
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, ip.Bytes() + (ip.Is4() ? 0 : 12), 4);
    address = reinterpret_cast<const sockaddr*>(&v4);
  } else {
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, ip.Bytes(), 16);
    address = reinterpret_cast<const sockaddr*>(&v6);
  }
  std::shared_lock lock(mu_);
  if (!mmdb_) return Fail("no geoip database is loaded");
  return mmdb_->Country(address);
}

Result<std::string> GeoIPList::getCountry(std::string_view address) const {
  std::optional<net::IP> ip = net::IP::Parse(address);
  if (!ip || !ip->Zone().empty()) return Failf("{} is no IP address", address);
  return lookupCountry(*ip);
}

bool GeoIPList::checkGeoIPSkip(const Endpoint& client) const {
  if (!hasDatabase()) return true;
  // The host part of the client's text form. A valid, zone-free address is
  // its own host text, so only other clients build and split that text.
  const net::IP& ip = client.ip;
  const bool direct = ip.IsValid() && ip.Zone().empty();
  std::string host;
  Result<std::string> code;
  if (direct) {
    code = lookupCountry(ip);
  } else {
    std::string text = client.String();
    std::optional<net::HostPort> split = net::SplitHostPort(text);
    host = split ? split->host : text;
    code = getCountry(host);
  }
  auto hostText = [&] { return direct ? ip.String() : host; };
  const std::string country = code ? ToLowerUnicode(*code) : std::string();
  VG_DEBUG(logger_, fmt::format("incoming tcp connection from ip {} and country {}", hostText(), country));
  if (!code) {
    VG_INFO(logger_, fmt::format("failed to get the geolocation of ip {}", hostText()));
    return false;
  }
  if (contains(BlockedCountries, country)) return false;  // blocked wins over allowed
  if (contains(AllowedCountries, country)) return true;
  return !BlockedCountries.empty();
}

Status GeoIPList::Decide(ConnInfo& info) {
  VG_DEBUG(logger_, "deciding on geoip acl", log::kv("conn", info.String()));
  if (!checkGeoIPSkip(info.SrcIP)) {
    VG_INFO(logger_, fmt::format("rejecting connection from ip {}", info.SrcIP.String()));
    info.Decision = kReject;
  }
  VG_DEBUG(logger_, "decided on geoip acl", log::kv("conn", info.String()));
  return Ok();
}

}  // namespace veilgate::acl
