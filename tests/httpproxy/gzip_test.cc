/*
 * Checks that compressed bodies decode to the same text however they are cut up, and that damaged
 * ones end in the right error. Inputs are made in memory with zlib, then fed through a loop that
 * calls Decode piece by piece and Finish once at the end. Text and error come back together, so a
 * test can compare both. A decoder serves one body, and Reset has to come before the next.
 */
#include "httpproxy/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace veilgate::httpproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// In zlib, 15 window bits ask for a zlib wrapper and 16 more for a gzip one, so the default writes
// gzip.
Bytes gzipped(const std::string& text, int windowBits = 15 + 16) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // One deflate call has to finish the stream, so the room is the upper bound for this size and a
  // little over.
  Bytes out(deflateBound(&zs, text.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The text is the same in every run: the numbers go 0, 919, 838 and so on. The last line may be
// cut to reach exactly n bytes.
std::string someText(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the body\n";
  s.resize(n);
  return s;
}

struct Decoded {
  std::string text;
  std::string error;  // of Decode or Finish, empty when none
};

// Feeds `input` in pieces of `inPiece` bytes into an output room of `outRoom`.
Decoded decode(GzipDecoder& d, const Bytes& input, size_t inPiece, size_t outRoom) {
  Decoded r;
  std::vector<uint8_t> out(outRoom);
  size_t at = 0;
  // The body runs once even for empty input, so an empty body also passes through Decode before
  // Finish.
  do {
    const size_t n = std::min(inPiece, input.size() - at);
    std::span<const uint8_t> in(input.data() + at, n);
    at += n;
    for (;;) {
      auto step = d.Decode(in, out);
      if (!step) {
        r.error = step.error().Message();
        return r;
      }
      r.text.append(reinterpret_cast<const char*>(out.data()), step->produced);
      in = in.subspan(step->consumed);
      // A full output buffer may mean that more decoded bytes are waiting, so Decode is called
      // again even when the piece is used up.
      if (in.empty() && step->produced < out.size()) break;
    }
  } while (at < input.size());
  // Input that merely stops early gives no error while decoding; the cut shows only here.
  if (auto done = d.Finish(); !done) r.error = done.error().Message();
  return r;
}

TEST(GzipDecoderTest, DecodesWhateverThePieceSizes) {
  const std::string text = someText(300000);
  const Bytes input = gzipped(text);
  struct Case {
    size_t inPiece, outRoom;
  } cases[] = {{1, 7}, {97, 4096}, {4096, 1}, {input.size(), 1 << 20}};
  // The cases cover single input bytes, a single byte of output room, and the whole body in one
  // step with room to spare.
  for (const Case& c : cases) {
    GzipDecoder d;
    Decoded r = decode(d, input, c.inPiece, c.outRoom);
    EXPECT_EQ(r.error, "") << c.inPiece << "/" << c.outRoom;
    EXPECT_EQ(r.text, text) << c.inPiece << "/" << c.outRoom;
  }
}

TEST(GzipDecoderTest, ReadsTheOutcomeOfEachInput) {
  const std::string text = someText(5000);
  Bytes twoMembers = gzipped("first member\n");
  const Bytes second = gzipped("second member\n");
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  Bytes truncated = gzipped(text);
  truncated.resize(truncated.size() / 2);
  Bytes corrupt = gzipped(text);
  // The gzip header zlib writes here is 10 bytes long, so bytes 20 and 21 fall in the compressed
  // data.
  corrupt[20] ^= 0xff;
  corrupt[21] ^= 0xff;
  Bytes trailingGarbage = gzipped("body\n");
  trailingGarbage.insert(trailingGarbage.end(), {'n', 'o', 't', ' ', 'g', 'z'});

  struct Case {
    const char* name;
    Bytes input;
    std::string text;   // expected output (checked when no error is expected)
    std::string error;  // expected error prefix
  } cases[] = {
      {"empty body", {}, "", ""},
      {"two members read as one body", twoMembers, "first member\nsecond member\n", ""},
      {"zlib wrapper accepted too", gzipped("zlib\n", 15), "zlib\n", ""},
      {"cut in the middle", truncated, "", "unexpected EOF"},
      {"not gzip", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "",
       "gzip: incorrect header check"},
      {"corrupt data", corrupt, "", "gzip: "},
      {"garbage after the body", trailingGarbage, "", "gzip: "},
  };
  for (const Case& c : cases) {
    GzipDecoder d;
    Decoded r = decode(d, c.input, 64, 256);
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "") << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
    } else {
      EXPECT_TRUE(r.error.starts_with(c.error)) << c.name << ": " << r.error;
    }
  }
}

TEST(GzipDecoderTest, ResetStartsTheNextBody) {
  GzipDecoder d;
  Bytes broken = gzipped("one\n");
  // Five bytes end inside the 10-byte gzip header, so the decoder is left halfway through it when
  // Reset is called.
  broken.resize(5);
  EXPECT_EQ(decode(d, broken, 64, 64).error, "unexpected EOF");
  d.Reset();
  Decoded r = decode(d, gzipped("two\n"), 64, 64);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.text, "two\n");
}

}  // namespace
}  // namespace veilgate::httpproxy
