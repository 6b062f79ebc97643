/*
 * Turns the text of a request into name and value pairs. ParseForm reads the URL query first, then
 * the body of a POST, PUT or PATCH according to its media type, and keeps the two in separate
 * Forms. URL-encoded text from either source goes through ParseQueryInto, a multipart body through
 * parseMultipart. A problem does not discard the pairs already added: it comes back as message
 * text beside them, and a body problem takes precedence over a query problem.
 */
#include "doh/form.h"

#include <optional>

namespace veilgate::doh {
namespace {

// Gives -1 for a character that is no hex digit; unescape tests for that before it combines two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component, '+' standing for a blank.
std::optional<std::string> unescape(std::string_view s) {
  // Most values (a base64url query) have nothing to decode: copied whole.
  if (s.find_first_of("%+") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%20" i + 2 is 2 and the size is 3, while "%2"
      // has size 2 and is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The two digits are skipped here and the '%' by
      // the loop's own ++i.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Without a ';' semi is npos, and substr then keeps the whole text.
  std::string_view t = contentType.substr(0, semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t;
}

// The boundary parameter of a multipart Content-Type, quotes removed.
std::string_view boundaryOf(std::string_view contentType) {
  size_t at = 0;
  while ((at = contentType.find(';', at)) != std::string_view::npos) {
    // The ++at steps past the ';' just found, so the next find moves on to the following parameter
    // instead of matching the same one again.
    std::string_view param = contentType.substr(++at);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    // More than 9 characters means at least one follows the '='; a bare "boundary=" is passed over
    // and the search goes on.
    if (param.size() > 9 && EqualFold(param.substr(0, 9), "boundary=")) {
      param.remove_prefix(9);
      param = param.substr(0, param.find(';'));
      while (!param.empty() && param.back() == ' ') param.remove_suffix(1);
      if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
        param = param.substr(1, param.size() - 2);
      return param;
    }
  }
  return {};
}

// The name="..." of a part's Content-Disposition, when it is a plain field
// (parts that carry a filename are files, not form values).
std::optional<std::string> fieldName(std::string_view partHeaders) {
  size_t line = 0;
  while (line < partHeaders.size()) {
    size_t end = partHeaders.find("\r\n", line);
    if (end == std::string_view::npos) end = partHeaders.size();
    std::string_view h = partHeaders.substr(line, end - line);
    line = end + 2;
    if (h.size() < 20 || !EqualFold(h.substr(0, 20), "content-disposition:")) continue;
    // Tested before the search for name=" because filename=" contains that same text and would
    // otherwise be taken for the field's name.
    if (h.find("filename=") != std::string_view::npos) return std::nullopt;
    size_t at = h.find("name=\"");
    if (at == std::string_view::npos) return std::nullopt;
    at += 6;
    size_t close = h.find('"', at);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(h.substr(at, close - at));
  }
  return std::nullopt;
}

std::string parseMultipart(std::string_view body, std::string_view boundary, Form& out) {
  // An empty boundary would make every "--" in the body a delimiter; 70 characters is the limit
  // MIME sets.
  if (boundary.empty() || boundary.size() > 70) return "no multipart boundary param in Content-Type";
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return "multipart: NextPart: EOF";
  for (;;) {
    // On each pass at stands on the first '-' of a delimiter. What follows it decides: "--" closes
    // the body, a line break opens the headers of another part.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return {};
    if (body.substr(at, 2) != "\r\n") return "multipart: NextPart: bufio: buffer full";
    at += 2;
    size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string_view::npos) return "multipart: NextPart: EOF";
    std::string_view headers = body.substr(at, headersEnd - at);
    size_t contentStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the value, so it is part
    // of the search text and stays out of the content.
    size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string_view::npos) return "multipart: NextPart: EOF";
    if (auto name = fieldName(headers))
      out.Add(std::move(*name), std::string(body.substr(contentStart, next - contentStart)));
    // Skips only that line break, which puts at back on the delimiter as the top of the loop
    // expects.
    at = next + 2;
  }
}

}  // namespace

const std::string& Form::Value(std::string_view name) const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::string kEmpty;
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return kEmpty;
}

bool Form::Has(std::string_view name) const {
  for (const auto& kv : values_)
    if (kv.first == name) return true;
  return false;
}

std::string ParseQueryInto(std::string_view query, Form& out) {
  std::string firstError;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The whole pair is dropped, not split at the ';': "a=1;b=2&c=3" adds only c.
    if (pair.find(';') != std::string_view::npos) {
      if (firstError.empty()) firstError = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    // Without '=' the whole pair is the key and its value is empty; with several, the first one
    // splits, so "a=b=c" gives a the value "b=c".
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value =
        eq == std::string_view::npos ? std::optional<std::string>("") : unescape(pair.substr(eq + 1));
    if (!key || !value) {
      if (firstError.empty()) firstError = "invalid URL escape in query";
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return firstError;
}

std::string_view TargetQuery(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  return rest.substr(0, rest.find('#'));
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

ParsedForm ParseForm(const HttpRequest& req) {
  ParsedForm f;
  std::string queryError = ParseQueryInto(TargetQuery(req.target), f.query);
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    const std::string* ct = req.Header("Content-Type");
    std::string_view type = ct ? mediaType(*ct) : std::string_view();
    std::string bodyError;
    if (EqualFold(type, "application/x-www-form-urlencoded")) {
      bodyError = req.bodyTooLarge ? "http: request body too large" : ParseQueryInto(req.body, f.body);
    } else if (EqualFold(type, "multipart/form-data")) {
      // ct can be dereferenced here: type matched a non-empty name, which it can only do when the
      // header exists.
      bodyError = req.bodyTooLarge ? "http: request body too large"
                                   : parseMultipart(req.body, boundaryOf(*ct), f.body);
    }
    if (!bodyError.empty()) f.error = bodyError;
  }
  if (f.error.empty()) f.error = queryError;
  return f;
}

const std::string& ParsedForm::Value(std::string_view name) const {
  // Asks Has and not whether the value is empty, so an empty body field still hides a query
  // parameter of the same name.
  return body.Has(name) ? body.Value(name) : query.Value(name);
}

}  // namespace veilgate::doh
