// edge_load: local TCP and UDP services and traffic drivers for bench/edge.
//   edge_load serve                                  the two services; prints their ports
//   edge_load tcp <port> up|down <MiB>               MiB/s over one connection
//   edge_load udp <port> <size> <window> <ms>        echoed datagrams/s
//   edge_load port                                   a port that is free now
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <vector>

#include "load.hpp"

int main(int argc, char** argv) {
  namespace bench = portwick::bench;
  const std::vector<std::string> a(argv + 1, argv + argc);
  boost::asio::io_context io(1);
  try {
    if (a.size() == 1 && a[0] == "serve") {
      bench::serve(io, true, true);
      return 0;
    }
    if (a.size() == 1 && a[0] == "port") {
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      fmt::print("{}\n", probe.local_endpoint().port());
      return 0;
    }
    if (a.size() == 4 && a[0] == "tcp") {
      fmt::print("{:.1f}\n", bench::tcpThroughput(io, std::stoi(a[1]), a[2] == "up" ? 'U' : 'D',
                                                  std::stoull(a[3]) << 20));
      return 0;
    }
    if (a.size() == 5 && a[0] == "udp") {
      fmt::print("{:.0f}\n", bench::udpRate(io, std::stoi(a[1]), std::stoul(a[2]), std::stoi(a[3]),
                                            std::chrono::milliseconds(std::stoi(a[4]))));
      return 0;
    }
  } catch (const boost::system::system_error& e) {
    fmt::print(stderr, "edge_load: {}\n", e.code().message());
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "edge_load: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr,
             "usage: edge_load serve | port | tcp <port> up|down <MiB> | "
             "udp <port> <size> <window> <ms>\n");
  return 2;
}
