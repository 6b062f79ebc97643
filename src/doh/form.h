// Form values of a request: the URL query parameters and the fields of a
// form-encoded or multipart body, looked up by name (the first value
// counts, body fields before query parameters).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doh/http_message.h"

namespace veilgate::doh {

class Form {
 public:
  // The first value of `name`, or an empty text.
  const std::string& Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// Decodes "a=1&b=%20x+y" into `out`, in order. Pairs with a bad escape or a
// ';' are skipped; the first such problem is returned as its message (empty
// when there was none), the way a lenient form reader reports it.
std::string ParseQueryInto(std::string_view query, Form& out);

// The query part of a request target ("/p?x=1" gives "x=1").
std::string_view TargetQuery(std::string_view target);
// The path part of a request target, without the query.
std::string_view TargetPath(std::string_view target);

struct ParsedForm {
  Form body;          // the body's fields
  Form query;         // the URL query parameters
  std::string error;  // the first parsing problem, empty when none

  // The first value of `name` among the body's fields, then among the query
  // parameters (each is decoded once), or an empty text.
  const std::string& Value(std::string_view name) const;
  bool Has(std::string_view name) const { return body.Has(name) || query.Has(name); }
};

// Reads the form values of `req`: the query parameters, and for POST, PUT and
// PATCH bodies of type application/x-www-form-urlencoded or
// multipart/form-data their fields.
ParsedForm ParseForm(const HttpRequest& req);

}  // namespace veilgate::doh
