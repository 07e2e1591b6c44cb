// What compression of replies saves and costs: a stand-in control server keeps requests for
// a typical page set (200 KiB of HTML, JSON and JavaScript, words that repeat as they do in
// real pages) in flight through a running `portwick http` process, without and with
// --compress, in turns within one run. Prints requests/s, bytes of http_response per request
// on the control connection and the client's CPU per request, each mode's median, and the
// ratios compressed / plain.
//
// Usage: page_set_bench [--seconds S] [--concurrency N] [--rounds R]

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "protocol/message.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using portwick::protocol::Message;

struct Page {
  std::string path, type, body;
};

// The page set: markup, data and script, 200 KiB together.
std::vector<Page> pageSet() {
  const std::vector<std::string> words = {
      "div",         "class",  "container", "item",       "button", "primary", "user",
      "name",        "value",  "function",  "return",     "const",  "data",    "title",
      "description", "price",  "list",      "href",       "span",   "table",   "row",
      "column",      "header", "footer",    "navigation", "link",   "style"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  auto text = [&](std::size_t size, const std::string& open, const std::string& close) {
    std::string out;
    while (out.size() < size) {
      out += open + words[next() % words.size()] + "-" + std::to_string(next() % 1000) + " " +
             words[next() % words.size()] + close;
    }
    return out.substr(0, size);
  };
  return {
      {"/index.html", "text/html; charset=utf-8", text(80 * 1024, "<div class=\"", "\"></div>\n")},
      {"/data.json", "application/json", text(70 * 1024, "{\"key\":\"", "\"},\n")},
      {"/app.js", "text/javascript", text(50 * 1024, "const x = f(\"", "\");\n")}};
}

struct Figures {
  double rps = 0, bytesPerRequest = 0, cpuMicros = 0;
};

// Keeps `concurrency` requests in flight on `fd` for `seconds`, the pages in turn.
Figures drive(int fd, const std::vector<Page>& pages, int concurrency, double seconds,
              const portwick::bench::ClientProcess& client) {
  std::vector<std::string> wires;
  for (const auto& p : pages) {
    Message m;
    m.Type = portwick::protocol::msg::kHTTPRequest;
    m.RequestID = "0000000000";
    m.Method = "GET";
    m.URL = p.path;
    m.Host = "bench.example.com";
    m.Headers = {{"Accept", {"*/*"}}, {"Accept-Encoding", {"gzip, deflate, br"}}};
    wires.push_back(portwick::protocol::encodeMessage(m));
  }
  std::size_t sent = 0, answered = 0, bytes = 0;
  auto sendOne = [&] {
    std::string w = wires[sent % wires.size()];
    const auto at = w.find("\"0000000000\"") + 1;
    const std::string id = fmt::format("{:010}", sent);
    w.replace(at, id.size(), id);
    portwick::bench::writeAll(fd, w);
    ++sent;
  };
  const auto cpu0 = client.cpuTime();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < concurrency; ++i) sendOne();
  std::string buffer;
  std::size_t scanned = 0;
  bool stopping = false;
  while (answered < sent) {
    const auto eol = buffer.find('\n', scanned);
    if (eol == std::string::npos) {
      scanned = buffer.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("control connection closed");
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string_view line(buffer.data(), eol + 1);
    if (line.find("\"type\":\"http_response\"") != std::string_view::npos) {
      if (line.find("\"status_code\":200") == std::string_view::npos) {
        throw std::runtime_error("a failed reply: " + std::string(line.substr(0, 300)));
      }
      ++answered;
      bytes += line.size();
      if (!stopping && Clock::now() >= end) stopping = true;
      if (!stopping) sendOne();
    }
    buffer.erase(0, eol + 1);
    scanned = 0;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = (client.cpuTime() - cpu0).count();
  return {answered / took, static_cast<double>(bytes) / answered, 1e6 * cpu / answered};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int concurrency = 16, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--concurrency") concurrency = std::stoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const std::vector<Page> pages = pageSet();
  std::map<std::string, const Page*> byPath;
  std::size_t setBytes = 0;
  for (const auto& p : pages) {
    byPath[p.path] = &p;
    setBytes += p.body.size();
  }
  portwick::test::LocalHttpServer::Options options;
  options.record = false;
  portwick::test::LocalHttpServer site(
      [&](const portwick::test::ReceivedRequest& r) {
        const Page& p = *byPath.at(r.target);
        portwick::test::Reply reply = portwick::test::Reply::text(p.body);
        reply.headers = {{"Content-Type", p.type}};
        return reply;
      },
      options);

  struct Mode {
    std::string name;
    std::vector<std::string> args;
    std::vector<Figures> runs;
  };
  std::vector<Mode> modes = {{"plain", {"http", std::to_string(site.port())}, {}},
                             {"compress", {"http", std::to_string(site.port()), "--compress"}, {}}};
  fmt::print("page set of {} bytes ({} pages), {} in flight, {:.1f} s per run, {} rounds\n",
             setBytes, pages.size(), concurrency, seconds, rounds);
  for (int round = 0; round < rounds; ++round) {
    for (auto& mode : modes) {
      unsigned short port = 0;
      const int listener = portwick::bench::listenLoopback(port);
      portwick::bench::ClientProcess client(mode.args, fmt::format("127.0.0.1:{}", port));
      const int fd = portwick::bench::acceptRegistered(listener, "http");
      (void)drive(fd, pages, concurrency, seconds / 5, client);  // connections, allocations
      mode.runs.push_back(drive(fd, pages, concurrency, seconds, client));
      ::close(fd);
      ::close(listener);
    }
  }
  fmt::print("{:<10} {:>10} {:>18} {:>16}\n", "mode", "req/s", "bytes/response", "client us/req");
  std::vector<Figures> medians;
  for (const auto& mode : modes) {
    std::vector<double> rps, bytes, cpu;
    for (const auto& f : mode.runs) {
      rps.push_back(f.rps);
      bytes.push_back(f.bytesPerRequest);
      cpu.push_back(f.cpuMicros);
    }
    medians.push_back({portwick::bench::median(rps), portwick::bench::median(bytes),
                       portwick::bench::median(cpu)});
    fmt::print("{:<10} {:>10.0f} {:>18.0f} {:>16.0f}\n", mode.name, medians.back().rps,
               medians.back().bytesPerRequest, medians.back().cpuMicros);
  }
  fmt::print("{:<10} {:>10.2f} {:>18.3f} {:>16.2f}   (compress / plain)\n", "ratio",
             medians[1].rps / medians[0].rps,
             medians[1].bytesPerRequest / medians[0].bytesPerRequest,
             medians[1].cpuMicros / medians[0].cpuMicros);
  return 0;
}
