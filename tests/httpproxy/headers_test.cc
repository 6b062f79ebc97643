/*
 * Checks which header lines pass between client and origin, and the exact text they are written
 * as. Fields go in through Beast containers, come out as text appended to a string, and are split
 * back into pairs so that order, spelling and repeats can all be compared. Asking the origin for
 * gzip and dropping Content-Encoding after decoding belong together: the first depends on what the
 * client sent, the second on whether the body was unpacked. The small helpers for status texts,
 * dates and host characters are checked on fixed values.
 */
#include "httpproxy/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace veilgate::httpproxy {
namespace {

namespace http = boost::beast::http;
using Lines = std::vector<std::pair<std::string, std::string>>;

// insert keeps a repeated name as a further field where set would replace the earlier one; the
// Cookie, Vary and Set-Cookie cases need that.
http::fields fieldsOf(const Lines& lines) {
  http::fields f;
  for (const auto& [k, v] : lines) f.insert(k, v);
  return f;
}

// Header lines ("Name: value" and CRLF each) as pairs; a line that is not
// one shows as a pair with the whole line and "?".
Lines linesOf(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    const size_t end = text.find("\r\n");
    // Without a CRLF, end is npos and substr takes all that is left, so an unfinished last line is
    // still reported.
    const std::string_view line = text.substr(0, end);
    // An empty value still matches, because its line keeps the space after the colon.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      out.emplace_back(std::string(line), "?");
    } else {
      out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
  }
  return out;
}

TEST(HeadersTest, RequestHeadersPassInTheirOrderWithEveryValue) {
  const http::fields client = fieldsOf({{"user-agent", "ua/1"},
                                        {"Cookie", "a=1"},
                                        {"Authorization", "Basic eA=="},
                                        {"accept", "*/*"},
                                        {"X-Forwarded-For", "192.0.2.1"},
                                        {"Cookie", "b=2"},
                                        {"Content-Type", "application/json"},
                                        {"Accept-Encoding", "br"},
                                        {"Origin", "http://o.test"},
                                        {"Range", "bytes=0-1"},
                                        {"Referer", "http://r.test/"},
                                        {"Accept-Language", "nl"},
                                        {"Cache-Control", "no-cache"},
                                        {"Connection", "keep-alive"},
                                        {"Host", "shop.test"}});
  std::string out = "Host: shop.test\r\n";  // appended to what is there
  AppendRequestHeaders(client, out, /*askGzip=*/false);
  // The output order is fixed and does not follow the client's, and names get their standard
  // spelling. The two cookies stay separate lines. Authorization, Origin, Range, X-Forwarded-For,
  // Content-Type and Connection are left out, and Host appears once only because it was already in
  // the string.
  EXPECT_EQ(linesOf(out), (Lines{{"Host", "shop.test"},
                                 {"Accept", "*/*"},
                                 {"Accept-Encoding", "br"},
                                 {"Accept-Language", "nl"},
                                 {"Cache-Control", "no-cache"},
                                 {"Cookie", "a=1"},
                                 {"Cookie", "b=2"},
                                 {"Referer", "http://r.test/"},
                                 {"User-Agent", "ua/1"}}));
}

// An Accept-Encoding that is present but empty counts as no choice by the client. A HEAD reply has
// no body, so there is nothing to ask gzip for.
TEST(HeadersTest, GzipIsAskedForOnlyWhenTheClientNamedNoEncoding) {
  struct Case {
    const char* name;
    Lines client;
    const char* method;
    bool wants;
  } cases[] = {
      {"no Accept-Encoding", {}, "GET", true},
      {"empty Accept-Encoding", {{"Accept-Encoding", ""}}, "POST", true},
      {"client's own encoding", {{"Accept-Encoding", "identity"}}, "GET", false},
      {"HEAD", {}, "HEAD", false},
  };
  for (const Case& c : cases) {
    const http::fields client = fieldsOf(c.client);
    EXPECT_EQ(WantsGzip(client, c.method), c.wants) << c.name;
    // Where gzip is not wanted there is no line to check, as askGzip is only tried after WantsGzip
    // said yes.
    if (!c.wants) continue;
    std::string out;
    AppendRequestHeaders(client, out, true);
    // Exactly one line is expected, so in the second case the client's empty Accept-Encoding must
    // not go out beside the new one.
    EXPECT_EQ(linesOf(out), (Lines{{"Accept-Encoding", "gzip"}})) << c.name;
  }
}

TEST(HeadersTest, ResponseHeadersPassInTheirOrderWithEveryValue) {
  const http::fields origin = fieldsOf({{"Set-Cookie", "s=1"},
                                        {"vary", "Cookie"},
                                        {"Server", "origin/1"},
                                        {"Content-Length", "10"},
                                        {"Location", "/x"},
                                        {"ETag", "\"e\""},
                                        {"Content-Encoding", "gzip"},
                                        {"Set-Cookie", "t=2"},
                                        {"X-Frame-Options", "DENY"},
                                        {"Vary", "Accept-Encoding"},
                                        {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                                        {"Expires", "0"},
                                        {"Date", "Tue, 02 Jan 2024 00:00:00 GMT"},
                                        {"Cache-Control", "max-age=60"},
                                        {"Content-Type", "text/html"},
                                        {"Content-Language", "nl"},
                                        {"Transfer-Encoding", "chunked"}});
  // The object is filled and cleared first, as when it is reused for a further response. A
  // leftover Server value would show up as an extra line below.
  ResponseFields kept;
  kept.Add(http::field::server, "from a response before");
  kept.Clear();
  // Add gets the field's enum value and not the origin's spelling, so "vary" comes out as "Vary"
  // and "ETag" as "Etag".
  for (const auto& f : origin) kept.Add(f.name(), f.value());
  std::string out;
  kept.AppendTo(out, /*decoded=*/false);
  // Set-Cookie, X-Frame-Options, Content-Length and Transfer-Encoding are missing here because
  // they are not passed on. Content-Encoding has to stay first in this list, since the decoded
  // check below skips the first entry.
  const Lines all{{"Content-Encoding", "gzip"},
                  {"Content-Language", "nl"},
                  {"Content-Type", "text/html"},
                  {"Cache-Control", "max-age=60"},
                  {"Date", "Tue, 02 Jan 2024 00:00:00 GMT"},
                  {"Etag", "\"e\""},
                  {"Expires", "0"},
                  {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                  {"Location", "/x"},
                  {"Server", "origin/1"},
                  {"Vary", "Cookie"},
                  {"Vary", "Accept-Encoding"}};
  EXPECT_EQ(linesOf(out), all);

  std::string decoded;
  // Once the body is decoded, Content-Encoding would describe it wrongly, so that line alone drops
  // out.
  kept.AppendTo(decoded, /*decoded=*/true);
  EXPECT_EQ(linesOf(decoded), Lines(all.begin() + 1, all.end()));

  // First gives the earlier of the two Vary values. Set-Cookie was handed to Add but not kept, so
  // Has is false and First gives an empty text.
  EXPECT_EQ(kept.First(http::field::vary), "Cookie");
  EXPECT_TRUE(kept.Has(http::field::date));
  EXPECT_FALSE(kept.Has(http::field::set_cookie));
  EXPECT_EQ(kept.First(http::field::set_cookie), "");
}

TEST(HeadersTest, HeaderLinesOnTheWire) {
  std::string out = "HTTP/1.1 302 Found\r\n";
  AppendField(out, "Location", "/next");
  // An empty value still writes the name, colon and space, so the line stays well formed.
  AppendField(out, "Vary", "");
  EXPECT_EQ(out, "HTTP/1.1 302 Found\r\nLocation: /next\r\nVary: \r\n");
}

TEST(HeadersTest, StatusTexts) {
  // Codes without a standard text, such as 299 and 470, get "status code" and the number.
  const std::pair<unsigned, const char*> cases[] = {
      {200, "OK"},          {302, "Found"},           {404, "Not Found"},
      {502, "Bad Gateway"}, {299, "status code 299"}, {470, "status code 470"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

TEST(HeadersTest, HTTPDateIsAnIMFFixdate) {
  // The day keeps its leading zero ("06"), as the fixed-width date format requires.
  EXPECT_EQ(HTTPDate(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Only the characters are judged, not the shape of the host, so an empty value passes. The percent
// sign of an IPv6 zone is allowed, while blanks, slashes, quotes, "@" and braces are refused.
TEST(HeadersTest, HostCharacters) {
  for (const char* good :
       {"shop.example", "Shop.Example:8080", "[::1]:80", "[fe80::1%25eth0]", "a_b-c.test", ""})
    EXPECT_TRUE(ValidHost(good)) << good;
  for (const char* bad : {"a b", "a/b", "a\tb", "a\"b", "a@b", "a\\b", "a{b}"})
    EXPECT_FALSE(ValidHost(bad)) << bad;
}

}  // namespace
}  // namespace veilgate::httpproxy
