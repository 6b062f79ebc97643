#include "httpproxy/gzip.h"

#include <zlib.h>

#include <string>

namespace veilgate::httpproxy {

struct GzipDecoder::State {
  z_stream zs{};
  bool ready = false;       // inflateInit2 succeeded
  bool anyInput = false;    // some compressed byte was seen
  bool memberEnded = true;  // between members (or before the first)
  bool failed = false;
};

namespace {
// 15 window bits plus 32: accept the gzip (and zlib) wrapper, detected from
// the first bytes.
constexpr int kWindowBits = 15 + 32;

Error zlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return Error(std::string("gzip: ") + zs.msg);
  if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
  return Error("gzip: invalid data");
}
}  // namespace

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  state_->ready = inflateInit2(&state_->zs, kWindowBits) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->zs);
}

void GzipDecoder::Reset() {
  if (state_->ready) inflateReset(&state_->zs);
  state_->anyInput = false;
  state_->memberEnded = true;
  state_->failed = false;
}

Result<GzipDecoder::Step> GzipDecoder::Decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  State& s = *state_;
  if (!s.ready) return Fail("gzip: decoder could not be initialised");
  if (s.failed) return Fail("gzip: invalid data");
  Step step;
  if (in.empty() && s.memberEnded) return step;  // nothing pending
  if (!in.empty()) s.anyInput = true;
  if (!in.empty() && s.memberEnded && s.zs.total_in != 0) {
    // Another member follows the one that ended.
    inflateReset(&s.zs);
  }
  if (!in.empty()) s.memberEnded = false;

  s.zs.next_in = const_cast<Bytef*>(in.data());
  s.zs.avail_in = static_cast<uInt>(in.size());
  s.zs.next_out = out.data();
  s.zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s.zs, Z_NO_FLUSH);
  step.consumed = in.size() - s.zs.avail_in;
  step.produced = out.size() - s.zs.avail_out;
  switch (rc) {
    case Z_STREAM_END:
      s.memberEnded = true;
      break;
    case Z_OK:
      break;
    case Z_BUF_ERROR:  // no progress possible: more input or more room needed
      break;
    default:
      s.failed = true;
      return std::unexpected(zlibError(s.zs, rc));
  }
  s.zs.next_in = nullptr;
  s.zs.next_out = nullptr;
  return step;
}

Status GzipDecoder::Finish() const {
  if (state_->failed) return Fail("gzip: invalid data");
  if (state_->anyInput && !state_->memberEnded) return Fail("unexpected EOF");
  return Ok();
}

}  // namespace veilgate::httpproxy
