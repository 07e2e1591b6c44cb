#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Query strings and request targets, shared by the client, the inspector and the
// development server (the escaping itself is url_escape's).
namespace portwick::url {

// The path and the query of a request target in origin form: "/a?b=1" gives "/a" and
// "b=1"; without a "?" the query is empty. Both are views into `target`, still escaped.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts splitTarget(std::string_view target);

// Query parameters by name (in byte order), each with its values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The parameters of a raw query, strictly: pairs split at "&", name and value at the first
// "=", both unescaped. A pair that holds a ";" or a bad escape is left out, as is an empty
// one. For what the program must not misread (a login callback, the inspector's key).
QueryValues parseQuery(std::string_view rawQuery);

// The query text for `values`: names in byte order, name=value pairs joined with "&",
// names and values escaped as query components.
std::string encodeQuery(const QueryValues& values);

// The parameters of a raw query in the order given, leniently: pairs split at "&", name
// and value at the first "=", both decoded ("+" is a space, %XX a byte) with a malformed
// escape kept as it is; only empty pairs are left out. For what a browser sends.
std::vector<std::pair<std::string, std::string>> parseQueryLenient(std::string_view rawQuery);

}  // namespace portwick::url
