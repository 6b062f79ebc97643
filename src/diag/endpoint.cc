// The diagnostic HTTP endpoint: the index of named profiles, each profile in
// the pprof format or as text, the command line, timed processor profiles
// and symbol lookup. Requests have 5 seconds to deliver their headers and no
// other time limit; one timed profile runs at a time.
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "asio/use_nothrow.h"
#include "base/tmpdir.h"
#include "diag/diagnostics.h"
#include "diag/pprof.h"
#include "diag/profiles.h"
#include "diag/request.h"
#include "net/listener.h"
#include "net/spawn.h"

namespace veilgate::diag {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Response = http::response<http::string_body>;
using Request = http::request<http::string_body>;

// Set again for each request, so it also bounds how long a kept-alive connection may sit idle
// before the next request.
constexpr std::chrono::seconds kHeaderReadLimit{5};
// 65536 bytes for the header; the body limit below is 1048576 bytes. The parser reports an error
// past either limit, and the connection then ends without a response.
constexpr uint32_t kMaxHeaderBytes = 64 << 10;
constexpr uint64_t kMaxBodyBytes = 1 << 20;
constexpr std::string_view kPrefix = "/debug/pprof/";

// One timed profile at a time across all connections.
std::atomic<bool> profiling{false};

Response textResponse(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type for text that may contain markup.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Text is shown in the browser; the other form is sent as a download named after the profile.
Response profileResponse(std::string_view name, Form form, std::string body) {
  if (form == Form::Text) return textResponse(http::status::ok, std::move(body));
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, fmt::format("attachment; filename=\"{}\"", name));
  res.body() = std::move(body);
  return res;
}

struct Query {
  // An absent parameter stays nullopt, which lets the parsers in route tell it from one given with
  // an empty value.
  std::optional<std::string> seconds, debug;
};

// Later duplicates win: ?debug=0&debug=1 leaves debug as "1". Unknown parameters are ignored.
Query readQuery(const boost::urls::url_view& url) {
  Query q;
  for (auto param : url.params()) {
    if (param.key == "seconds") q.seconds = param.value;
    if (param.key == "debug") q.debug = param.value;
  }
  return q;
}

// Links are relative, so they resolve correctly because the index is served at a path ending in a
// slash. Rows for the named profiles come from NamedProfiles; the endpoints that route handles
// itself are written out by hand.
std::string indexPage() {
  std::string rows;
  for (const NamedProfile& p : NamedProfiles())
    rows += fmt::format("<tr><td><a href=\"{0}?debug=1\">{0}</a></td><td>{1}</td></tr>\n", p.name, p.about);
  return fmt::format(
      "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<table>\n{}"
      "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of this process</td></tr>\n"
      "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>Processor profile for "
      "?seconds=N</td></tr>\n"
      "<tr><td>symbol</td><td>Symbol names of program addresses (POST 0x1234+0x5678)</td></tr>\n"
      "<tr><td>trace</td><td>Execution trace for ?seconds=N (unavailable in this build)</td></tr>\n"
      "</table></body></html>\n",
      rows);
}

Response cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL. Just the last one is dropped, so "a\0b\0" becomes
  // "a\0b" and the separators between arguments remain.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return textResponse(http::status::ok, std::move(text));
}

// "0x1234+0x5678" -> "0x1234 name" lines for the addresses that have one.
Response symbol(const Request& req, std::string_view rawQuery) {
  // A GET without a query is the pprof tool's probe for symbol support; a nonzero count tells it
  // that lookups work.
  if (req.method() == http::verb::get && rawQuery.empty())
    return textResponse(http::status::ok, "num_symbols: 1\n");
  // POST carries the address list in the body, other methods in the query. The query arrives still
  // encoded, so the "+" separators are not turned into spaces.
  std::string_view list = req.method() == http::verb::post ? std::string_view(req.body()) : rawQuery;
  std::string out;
  for (uint64_t pc : ParseSymbolRequest(list)) {
    std::string name = SymbolName(static_cast<uintptr_t>(pc));
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  return textResponse(http::status::ok, std::move(out));
}

// Completes when the client has closed its side (or the socket failed);
// bytes the client sends early are left for the next request.
awaitable<void> clientGone(tcp::socket& socket) {
  // Readiness to read means either data or an end of stream, and the wait does not tell which; the
  // peek below decides.
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
  if (ec) co_return;
  char byte;
  // MSG_PEEK leaves the byte in the socket for the next request, and MSG_DONTWAIT keeps the call
  // from blocking the io thread. Zero means the peer closed its side. EAGAIN means the wakeup had
  // nothing to read, which is not treated as a close.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  // Data, not a close: stop watching (a pipelined request waits its turn).
  asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
  // Waits on a deadline that is never reached, so this coroutine ends when the race in cpuProfile
  // cancels it. Returning here instead would look like a disconnect and abort the profile.
  co_await never.async_wait(use_nothrow);
}

std::string tempFile() {
  std::string path = fmt::format("{}/veilgate-cpu-XXXXXX", TempDirectory());
  // mkstemp replaces the XXXXXX in path itself and creates the file. The descriptor is closed
  // because the profiler opens the file by name. The caller must unlink the path; an empty string
  // signals failure.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  ::close(fd);
  return path;
}

// A processor profile over `seconds`, or nothing when the client left.
awaitable<std::optional<Response>> cpuProfile(int seconds, Form form, tcp::socket& socket) {
  // The exchange tests and claims the flag in one step, so of two simultaneous requests one gets
  // the conflict answer.
  if (profiling.exchange(true))
    co_return textResponse(http::status::conflict,
                           "busy: another profile is being recorded; try again when it ends\n");
  // Declared after the claim succeeds, so a refused request cannot clear the flag held by the
  // running one. The destructor gives the flag back on each later exit, early returns included.
  struct Release {
    ~Release() { profiling.store(false); }
  } release;
  std::string path = tempFile();
  if (path.empty())
    co_return textResponse(http::status::internal_server_error, "could not create a temporary file\n");
  // The flag covers just this endpoint; the profiler is process-wide and may have been started
  // elsewhere, in which case the start fails.
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    co_return textResponse(http::status::conflict,
                           "busy: the processor profiler is already recording (--prof cpu or clock)\n");
  }
  auto started = std::chrono::system_clock::now();
  asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(seconds));
  // Whichever side finishes first cancels the other: index 0 is the elapsed timer, index 1 the
  // departed client.
  auto which = co_await (timer.async_wait(use_nothrow) || clientGone(socket));
  // Must come before the file is read, because stopping flushes the remaining samples to it.
  ProfilerStop();
  auto elapsed = std::chrono::system_clock::now() - started;
  std::ifstream in(path, std::ios::binary);
  std::string legacy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  // Checked after the profiler is stopped and the file removed, so a client that leaves early does
  // not leave either behind.
  if (which.index() == 1) co_return std::nullopt;
  auto converted = ConvertCPUProfile(
      legacy, form, std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), "cpu");
  if (!converted)
    co_return textResponse(http::status::internal_server_error, converted.error().Message() + "\n");
  co_return profileResponse("profile", form, std::move(*converted));
}

// The answer to one request, or nothing when the client went away.
awaitable<std::optional<Response>> route(const Request& req, tcp::socket& socket) {
  // The parsed URL is a view into the request target, so req must stay alive while url is used.
  // serveConnection keeps it until the answer is ready.
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) co_return textResponse(http::status::bad_request, "malformed request target\n");
  std::string path = url->path();
  // The trailing slash is part of the prefix: "/debug/pprof" gets a 404, "/debug/pprof/" the
  // index.
  if (!path.starts_with(kPrefix)) co_return textResponse(http::status::not_found, "404 page not found\n");
  std::string name = path.substr(kPrefix.size());
  Query query = readQuery(*url);

  if (name.empty()) {
    Response res = textResponse(http::status::ok, indexPage());
    res.set(http::field::content_type, "text/html; charset=utf-8");
    co_return res;
  }
  // Handled before the debug parameter is parsed, so a bad debug value does not affect cmdline or
  // symbol.
  if (name == "cmdline") co_return cmdline();
  if (name == "symbol") co_return symbol(req, url->encoded_query());
  auto form = ParseForm(query.debug);
  if (!form) co_return textResponse(http::status::bad_request, form.error().Message() + "\n");
  if (name == "profile" || name == "trace") {
    // Parameters are checked for trace as well, so a malformed seconds value gives 400 rather than
    // 501.
    auto seconds = ParseSeconds(query.seconds);
    if (!seconds) co_return textResponse(http::status::bad_request, seconds.error().Message() + "\n");
    if (name == "trace")
      co_return textResponse(
          http::status::not_implemented,
          "trace profile is unavailable in this build: the platform offers no execution tracer\n");
    co_return co_await cpuProfile(*seconds, *form, socket);
  }
  auto body = RenderProfile(name, *form);
  if (!body) {
    // An unknown name is 404; other failures count as a profile this build cannot provide, 501.
    auto status =
        body.error().Kind() == ErrorKind::NotFound ? http::status::not_found : http::status::not_implemented;
    co_return textResponse(status, body.error().Message() + "\n");
  }
  co_return profileResponse(name, *form, std::move(*body));
}

// Handles requests on one connection strictly in turn: the next header is not read until the
// current answer is written.
awaitable<void> serveConnection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may pull in the start of a following pipelined request,
  // which the next parser then picks up.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    stream.expires_after(kHeaderReadLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow); ec) co_return;
    // Lifts the deadline before the body is read and the answer written; otherwise the 5 s limit
    // would still apply to them.
    stream.expires_never();
    if (!parser.is_done())
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow); ec) co_return;
    Request req = parser.release();
    std::optional<Response> res = co_await route(req, stream.socket());
    // The client has gone, so nothing is written; destroying the stream closes the socket.
    if (!res) co_return;
    res->keep_alive(req.keep_alive());
    // Sets Content-Length from the body, which lets the client find the end of the answer on a
    // kept-alive connection.
    res->prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, *res, use_nothrow); ec || !res->keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Tells the client that no more data follows. The error is ignored because the peer may already
  // have disconnected.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// A failure to start is logged and not passed on, so the rest of the service comes up without the
// endpoint.
void ServePprof(asio::io_context& io, std::string address, const log::Logger& logger) {
  if (auto ok = net::ServeEndpoint(io, address, logger, "pprof server", "pprof connection", serveConnection);
      !ok)
    VG_ERROR(logger, ok.error().Message());
}

}  // namespace veilgate::diag
