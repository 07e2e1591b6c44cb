/*
 * Splits a URL with libcurl's URL API and copies the parts out as strings, joining path and query
 * into the request target.
 */
#include "http/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace portwick::http {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<URLParts> parseURL(std::string_view text) {
  // The parser reads a C string: a NUL would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos) return fail("invalid URL: a NUL byte");
  CURLU* url = curl_url();
  // CURLU_PATH_AS_IS keeps dot segments: "/a/../b" stays so instead of becoming "/b".
  const CURLUcode rc =
      curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), CURLU_PATH_AS_IS);
  URLParts parts;
  if (rc == CURLUE_OK) {
    auto take = [url](CURLUPart part, std::string& out) {
      // Each part comes as a string that libcurl allocates. It starts as null, so a missing part
      // leaves `out` empty and curl_free has nothing to do.
      char* v = nullptr;
      if (curl_url_get(url, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
      curl_free(v);
    };
    take(CURLUPART_SCHEME, parts.scheme);
    take(CURLUPART_HOST, parts.host);
    take(CURLUPART_PORT, parts.port);
    take(CURLUPART_PATH, parts.target);
    char* query = nullptr;
    if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      parts.target += '?';
      parts.target += query;
    }
    curl_free(query);
    parts.scheme = lowerAscii(parts.scheme);
  }
  // Reached on success and on failure alike, so the handle is freed once before either return.
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  return parts;
}

}  // namespace portwick::http
