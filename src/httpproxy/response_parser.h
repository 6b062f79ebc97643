// The reading side of a destination's response: an incremental HTTP/1.0
// and HTTP/1.1 response parser. The relay passes back only eleven header
// fields and needs the body framing from the rest, so every other field is
// checked for form and dropped, and a name is matched by its length and
// letters rather than hashed. The kept fields go to ResponseFields (whose
// memory lasts from one response to the next); the body goes, framing
// removed, to a buffer the caller provides, piece by piece.
//
// Errors are Beast's HTTP error codes, so that they read the same as
// before ("partial message" becomes "unexpected EOF" in the relay's
// messages). Where it differs from Beast's parser on purpose:
//  - a header line continued on the next (obsolete line folding) is an
//    error (bad_field), where Beast joins the lines: a gateway may refuse
//    such a response, and nothing the relay passes back needs it;
//  - trailer lines are dropped without their form being checked, only
//    their CRLF ends and their size (the header limit); Beast checks them
//    as header fields and applies the framing ones (a Connection there
//    changes its keep-alive verdict, a Transfer-Encoding or Content-Length
//    there is an error);
//  - a chunk extension is not checked beyond its start (';' or
//    whitespace): it is dropped up to its line end, so quoted text in it
//    ends there too (Beast reads quoted text across line ends);
//  - a bare LF ends no line: like Beast, it is an error, but it is found
//    whatever way the bytes were split (Beast may wait for a CRLF CRLF that
//    never comes instead);
//  - the header limit counts the whole header, status line to blank line.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "httpproxy/headers.h"

namespace veilgate::httpproxy {

class ResponseParser {
 public:
  // `fields` receives the kept header fields and the reason phrase; it is
  // cleared here. `headRequest`: the response answers a HEAD request and
  // has no body whatever its header says. `headerLimit`: the most bytes
  // the header may take, status line and blank line included.
  ResponseParser(ResponseFields& fields, bool headRequest, size_t headerLimit);

  // Parses what it can of `data` and returns how many bytes it used. In the
  // header it uses whole lines only, so the rest of a line must be given
  // again with more bytes after it; it stops at the end of the header, and
  // in the body when the body buffer is full or the response has ended.
  // `ec` is set only on a malformed or oversized response.
  size_t Put(const void* data, size_t size, boost::system::error_code& ec);
  // The connection ended: clear when that ends the response (a body read
  // until the close); end_of_stream before any byte, partial_message
  // within the header or a framed body.
  boost::system::error_code PutEof();

  bool GotSome() const { return state_ != State::kNothingYet; }
  bool IsHeaderDone() const { return state_ >= State::kBody; }
  bool IsDone() const { return state_ == State::kDone; }

  unsigned Status() const { return status_; }
  std::string_view Reason() const { return fields_.Reason(); }
  const ResponseFields& Fields() const { return fields_; }
  // The Content-Length value, when one was given.
  std::optional<uint64_t> ContentLength() const {
    if (!hasLength_) return std::nullopt;
    return contentLength_;
  }
  // Whether the connection may carry another response after this one: by
  // the version and the Connection tokens, and never after a body that
  // ends with the close.
  bool KeepAlive() const;
  // The body ends when the connection closes.
  bool NeedEof() const { return toEof_; }

  // Where the next body bytes go and how much room is left there; Put
  // stops when it is full.
  void SetBodyBuffer(uint8_t* data, size_t size) {
    out_ = data;
    room_ = size;
  }
  size_t Room() const { return room_; }

 private:
  enum class State : uint8_t {
    kNothingYet,
    kStatusLine,
    kFields,
    // Header done from here on.
    kBody,         // length_ bytes left
    kBodyToEof,    // until the close
    kChunkSize,    // hex digits of a chunk size
    kChunkExt,     // after the size, up to the CR
    kChunkSizeLF,  // the LF after the size line's CR
    kChunkData,    // length_ bytes of the chunk left
    kChunkDataCR,  // the CRLF after chunk data
    kChunkDataLF,
    kTrailerStart,  // first byte of a trailer line, or CR of the last line
    kTrailerLine,   // within a trailer line
    kTrailerLF,     // the LF after a trailer line's CR
    kLastLF,        // the LF of the blank line that ends the trailers
    kDone,
  };

  size_t putHeader(const char* p, size_t size, boost::system::error_code& ec);
  size_t putBody(const char* p, size_t size, boost::system::error_code& ec);
  size_t putChunked(const char* p, size_t size, boost::system::error_code& ec);
  // One whole header line, without its line end (which must follow it in
  // memory).
  boost::system::error_code statusLine(std::string_view line);
  boost::system::error_code fieldLine(std::string_view line);
  boost::system::error_code framingField(int kind, std::string_view value);
  // After the blank line: where the body goes.
  void finishHeader();
  // Copies body bytes to the caller's buffer; returns how many fitted.
  size_t emit(const char* p, size_t n);

  ResponseFields& fields_;
  size_t headerLimit_;
  size_t headerBytes_ = 0;  // header (or trailer) bytes used so far
  size_t scanned_ = 0;      // bytes of the current header line known to hold no LF
  uint64_t contentLength_ = 0;
  uint64_t length_ = 0;  // what is left of the body or of the chunk
  uint8_t* out_ = nullptr;
  size_t room_ = 0;
  unsigned status_ = 0;
  State state_ = State::kNothingYet;
  bool head_;
  bool http11_ = false;
  bool hasLength_ = false;
  bool chunked_ = false;
  bool close_ = false;      // Connection: close
  bool keepAlive_ = false;  // Connection: keep-alive
  bool toEof_ = false;
  bool sizeDigits_ = false;  // the chunk size has a digit
};

}  // namespace veilgate::httpproxy
