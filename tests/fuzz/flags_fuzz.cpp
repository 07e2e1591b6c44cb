// Parses arbitrary arguments (the input split at NUL bytes) with the tunnel command's kind
// of flag set. Any crash or hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
#ifdef _WIN32
  static std::FILE* sink = std::fopen("NUL", "w");
#else
  static std::FILE* sink = std::fopen("/dev/null", "w");
#endif
  portwick::cli::FlagSet set("tcp");
  set.text("server", "127.0.0.1:9000", "portwick control server address");
  set.text("token", "secret", "access token", true);
  set.boolean("gui", false, "open the web console instead of starting a tunnel");
  set.text("srv-proto", "tcp", "SRV protocol label");
  (void)set.parse(args, sink);
  return 0;
}
