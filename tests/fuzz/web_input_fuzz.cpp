// What the web app and its API send back: a URL or callback query (first byte even) or a
// reply body (first byte odd). Queries must survive encoding and decoding unchanged; URLs
// and replies must only never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/reply_json.hpp"
#include "account/web_url.hpp"
#include "common/url_query.hpp"

using namespace portwick::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto u = parseWebURL(text)) (void)u->serialise();
    const portwick::url::QueryValues q = portwick::url::parseQuery(text);
    if (portwick::url::parseQuery(portwick::url::encodeQuery(q)) != q) std::abort();
    return 0;
  }
  std::string id, name, role;
  const ReplyField user[] = {{"id", &id}, {"username", &name}};
  const ReplyField fields[] = {{"role", &role}, {"user", nullptr, user}};
  (void)decodeFirstValue(text, fields, "reply");
  (void)decodeOnlyValue(text, fields, "reply");
  return 0;
}
