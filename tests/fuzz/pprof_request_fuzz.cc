// What a client or a profile file can hand the diagnostics: the query
// values, the address list of a symbol lookup, and the bytes of a processor
// profile. None may crash; every result must stay inside its stated bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "diag/profiles.h"
#include "diag/request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veilgate::diag;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto seconds = ParseSeconds(std::string(in));
  if (seconds) check(*seconds >= 1 && *seconds <= kMaxProfileSeconds);
  (void)ParseForm(std::string(in));
  check(ParseSymbolRequest(in).size() <= kMaxSymbols);

  for (Form form : {Form::Compressed, Form::Text}) (void)ConvertCPUProfile(in, form, 0, 0, "cpu");
  return 0;
}
