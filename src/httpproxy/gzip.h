// Streaming gzip decoder for response bodies: compressed bytes go in as
// they arrive, decoded bytes come out into the caller's buffer, so a body
// of any size passes through a fixed amount of memory. Concatenated gzip
// members decode as one body, as gzip readers conventionally do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace veilgate::httpproxy {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    size_t consumed = 0;  // bytes of `in` taken
    size_t produced = 0;  // bytes written to `out`
  };

  // Decodes as much of `in` into `out` as fits. Call again with the rest of
  // the input, or with empty input while `out` came back full: decoded
  // bytes may still be pending. Fails on data that is not gzip ("gzip: ...").
  Result<Step> Decode(std::span<const uint8_t> in, std::span<uint8_t> out);

  // Once the compressed input has ended: fails with "unexpected EOF" when
  // it stopped inside a gzip member. An empty input is an empty body.
  Status Finish() const;

  // Ready for the next body; keeps the decoder's memory.
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veilgate::httpproxy
