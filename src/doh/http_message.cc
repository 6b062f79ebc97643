#include "doh/http_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace veilgate::doh {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
const std::string* find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}
}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const { return find(headers, name); }

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const Field& h : fields_)
    if (EqualFold(h.name, name)) return std::string_view(values_).substr(h.at, h.size);
  return std::nullopt;
}

void HttpResponse::set(std::string_view name, std::string_view value) {
  // Room for every header an answer carries, taken once.
  if (fields_.capacity() == 0) fields_.reserve(16);
  if (values_.capacity() < 512) values_.reserve(512);
  std::erase_if(fields_, [&](const Field& h) { return EqualFold(h.name, name); });
  fields_.push_back({name, static_cast<uint32_t>(values_.size()), static_cast<uint32_t>(value.size())});
  values_.append(value);
}

HttpDateText HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every answer carries a few dates of two moments (now, and now plus the
  // least TTL), the same for every answer within a second: the last two
  // written on this thread are kept.
  struct Kept {
    std::time_t secs = -1;
    HttpDateText date;
  };
  thread_local Kept kept[2];
  thread_local unsigned older = 0;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  for (const Kept& k : kept)
    if (k.secs == secs) return k.date;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  Kept& k = kept[older];
  older ^= 1;
  // Years past 9999 would not fit the fixed form; they are cut, as no
  // answer lives that long.
  fmt::format_to_n(k.date.text.data(), k.date.text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                   kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  k.secs = secs;
  return k.date;
}

}  // namespace veilgate::doh
