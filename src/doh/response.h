// Writing the answers: the DNS wire format, the JSON document, the JSON
// error document, and the caching headers that follow the answer's TTLs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "doh/http_message.h"
#include "doh/request.h"

namespace veilgate::doh {

// Content-Type "application/json; charset=UTF-8", the status, and
// {"Status":2,"Comment":message}.
void errorResponse(HttpResponse& w, int status, std::string_view message);

void generateResponseIETF(DNSRequest& r, HttpResponse& w, std::chrono::system_clock::time_point now);
void generateResponseGoogle(const DNSRequest& r, HttpResponse& w, std::chrono::system_clock::time_point now);

// A JSON string literal with the standard escapes plus <, > and & as
// \u003c, \u003e and \u0026, appended to `out`.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace veilgate::doh
