// portwick-devserver: a local edge for portwick, for development, demos and tests.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>

#include "devserver.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  using namespace portwick::devserver;
  auto inv = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!inv) {
    fmt::print(stderr, "portwick-devserver: {}\nRun portwick-devserver --help for the flags.\n",
               inv.error().text());
    return 2;
  }
  if (inv->help) {
    fmt::print("{}", helpText());
    return 0;
  }

  // Replies of many MiB come and go: their buffers are reused from the heap rather than
  // mapped and faulted in afresh for each one.
  portwick::platform::keepLargeBuffersInHeap();
  boost::asio::io_context io(1);
  DevServer server(io.get_executor(), inv->options, Log({}, inv->options.quiet));
  if (auto started = server.start(); !started) {
    fmt::print(stderr, "portwick-devserver: {}\n", started.error().text());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int signo) {
    if (ec) return;
    fmt::print(stderr, "stopping ({})\n", signo == SIGINT ? "interrupt" : "terminate");
    std::fflush(stderr);
    server.stop();
  });
  io.run();
  fmt::print(stderr, "stopped\n");
  return 0;
}
