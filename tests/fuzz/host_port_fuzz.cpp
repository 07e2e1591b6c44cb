// Splits arbitrary text as host:port. Whatever splits must join back to the same text,
// with brackets exactly when the host holds a colon or the text had them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/host_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view addr(reinterpret_cast<const char*>(data), size);
  auto hp = portwick::net::splitHostPort(addr);
  if (!hp) return 0;
  if (hp->port.find(':') != std::string::npos) std::abort();
  const bool bracketed = !addr.empty() && addr[0] == '[';
  const std::string joined =
      bracketed ? "[" + hp->host + "]:" + hp->port : hp->host + ":" + hp->port;
  if (joined != addr) std::abort();
  if (!bracketed && hp->host.find(':') != std::string::npos) std::abort();
  return 0;
}
