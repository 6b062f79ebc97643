// Feeds arbitrary bytes to the domain and CIDR lists as the file they load,
// then asks both lists about names and addresses taken from those bytes.
// Loading must never fail on content, and lookups must never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "acl/cidr.h"
#include "acl/domain.h"
#include "log/logger.h"

namespace {

// The bytes as a file the lists can open by path, without touching the disk.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(memfd_create("acl-list", MFD_CLOEXEC)) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    veilgate::log::SetMinLevel(veilgate::log::Level::None);
    return true;
  }();
  (void)quiet;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemFile file(bytes);

  veilgate::acl::DomainList domains{veilgate::log::Logger()};
  if (!domains.LoadDomainsCsv(file.Path())) __builtin_trap();  // content never fails a load
  veilgate::acl::CIDRList cidrs{veilgate::log::Logger()};
  if (!cidrs.LoadCIDRCSV(file.Path())) __builtin_trap();

  // Ask about every line, as a name and as a client address.
  size_t asked = 0;
  for (size_t start = 0; start <= bytes.size() && asked < 64; ++asked) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    (void)domains.inDomainList(line);
    (void)veilgate::acl::ParseCIDR(line);
    veilgate::acl::ConnInfo info;
    if (auto ip = veilgate::net::IP::Parse(line.substr(0, line.find(',')))) info.SrcIP.ip = *ip;
    info.Domain = line;
    (void)cidrs.Decide(info);
    (void)domains.Decide(info);
    start = end + 1;
  }
  return 0;
}
