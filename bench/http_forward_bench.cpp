// End-to-end load on HTTP forwarding: a control server pushes many concurrent http_requests
// through a running `portwick http` process to a fast local HTTP server, and, in the same
// run, the same requests go straight to that server over keep-alive connections. Prints
// requests/s, MB/s and p50/p99 latency of both paths and their ratios, the client's peak
// resident memory against the bytes in flight, and its CPU time.
//
// Usage: http_forward_bench [--seconds S] [--concurrency N] [--only NAME] [--portwick PATH]
//                           [--inspect] [--env NAME=VALUE]...
// --inspect runs the client with its local inspector on (PORTWICK_INSPECT), to see what
// keeping every exchange costs, while a stand-in for its page asks for the list and the
// newest exchange ten times a second (ten times the page's own rate): the tunnel's worst
// latency shows what building those answers holds up.
// --env sets a variable of the client's environment, such as PORTWICK_LOG=json:FILE or
// PORTWICK_METRICS=127.0.0.1:0, to see what a listener to the tunnel's events costs.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_io.hpp"
#include "protocol/message_types.hpp"
#include "support/local_http_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace msg = portwick::protocol::msg;
using asio::ip::tcp;
using portwick::protocol::Message;
using Clock = std::chrono::steady_clock;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

struct Scenario {
  std::string name;
  std::string method;
  std::string path;
  std::string requestBody;
  std::size_t responseBytes;
  bool uploads;  // bytes that count for MB/s go up (request body) rather than down
};

struct Stats {
  std::size_t requests = 0;
  std::size_t failures = 0;
  std::size_t bytes = 0;  // body bytes of the direction that counts
  double seconds = 0;
  std::vector<double> latencyMs;

  double rps() const { return requests / seconds; }
  double mbps() const { return bytes / seconds / 1e6; }
  double percentile(double p) {
    if (latencyMs.empty()) return 0;
    std::sort(latencyMs.begin(), latencyMs.end());
    return latencyMs[std::min(latencyMs.size() - 1,
                              static_cast<std::size_t>(p * latencyMs.size()))];
  }
};

// The edge side: accepts the client's control connection, registers it, then keeps
// `concurrency` http_requests in flight for a while, matching replies by request_id.
class ControlServer {
 public:
  ControlServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

  // Waits for the client and registers it.
  void accept() {
    auto done = asio::co_spawn(io_, acceptAndRegister(), asio::use_future);
    io_.run();
    io_.restart();
    done.get();
  }

  Stats load(const Scenario& sc, int concurrency, std::chrono::milliseconds duration) {
    auto done = asio::co_spawn(io_, drive(sc, concurrency, duration), asio::use_future);
    io_.run();
    io_.restart();
    return done.get();
  }

 private:
  asio::awaitable<void> acceptAndRegister() {
    socket_.emplace(co_await acceptor_.async_accept(asio::use_awaitable));
    socket_->set_option(tcp::no_delay(true));
    reader_.emplace(*socket_);
    auto reg = co_await reader_->read();
    if (!reg || reg->Type != msg::kRegister) throw std::runtime_error("no register");
    buffer_ = reader_->takeBuffered();
    Message answer;
    answer.Type = msg::kRegistered;
    answer.Proto = "http";
    answer.TunnelID = "bench";
    answer.PublicURL = "https://bench.example.com";
    co_await asio::async_write(*socket_, asio::buffer(portwick::protocol::encodeMessage(answer)),
                               asio::use_awaitable);
  }

  asio::awaitable<Stats> drive(Scenario sc, int concurrency, std::chrono::milliseconds duration) {
    // One encoding of the request with a fixed-width id, patched for each request.
    Message m;
    m.Type = msg::kHTTPRequest;
    m.RequestID = "0000000000";
    m.Method = sc.method;
    m.URL = sc.path;
    m.Host = "bench.example.com";
    m.Headers = {{"Accept", {"*/*"}}, {"User-Agent", {"bench/1"}}};
    m.Body = sc.requestBody;
    const std::string wire = portwick::protocol::encodeMessage(m);
    const std::size_t idAt = wire.find("\"0000000000\"") + 1;

    asio::experimental::channel<void(boost::system::error_code, std::string)> outbox(
        io_, static_cast<std::size_t>(concurrency) * 2);
    std::vector<Clock::time_point> sentAt;
    Stats stats;
    const auto start = Clock::now();
    const auto deadline = start + duration;
    int inFlight = 0;
    auto sendNext = [&]() {
      std::string w = wire;
      const std::string id = fmt::format("{:010}", sentAt.size());
      std::copy(id.begin(), id.end(), w.begin() + static_cast<std::ptrdiff_t>(idAt));
      sentAt.push_back(Clock::now());
      ++inFlight;
      outbox.try_send(boost::system::error_code{}, std::move(w));
    };

    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, w] = co_await outbox.async_receive(kToken);
            if (ec) co_return;
            auto [wec, n] = co_await asio::async_write(*socket_, asio::buffer(w), kToken);
            (void)n;
            if (wec) co_return;
          }
        },
        asio::detached);

    for (int i = 0; i < concurrency; ++i) sendNext();
    while (inFlight > 0) {
      auto reply = co_await nextReply();
      if (!reply) throw std::runtime_error("control connection closed");
      --inFlight;
      const auto now = Clock::now();
      if (!reply->ok) {
        ++stats.failures;
      } else if (sentAt[reply->index] >= start && now <= deadline) {
        ++stats.requests;
        stats.bytes += sc.uploads ? sc.requestBody.size() : reply->bodyBytes;
        stats.latencyMs.push_back(
            std::chrono::duration<double, std::milli>(now - sentAt[reply->index]).count());
      }
      if (now < deadline) sendNext();
    }
    outbox.close();
    stats.seconds = std::chrono::duration<double>(duration).count();
    co_return stats;
  }

  struct Reply {
    std::size_t index = 0;
    bool ok = false;
    std::size_t bodyBytes = 0;
  };

  // The next http_response, read the way an edge on other hardware would cost nothing
  // here: the client ends every message with a line feed (JSON strings escape theirs), so
  // a reply is found by its line, and its body is measured, not decoded.
  asio::awaitable<std::optional<Reply>> nextReply() {
    for (;;) {
      const auto eol = buffer_.find('\n', scanned_);
      if (eol == std::string::npos) {
        scanned_ = buffer_.size();
        const std::size_t old = buffer_.size();
        buffer_.resize(old + 256 * 1024);
        auto [ec, n] = co_await socket_->async_read_some(
            asio::buffer(buffer_.data() + old, buffer_.size() - old), kToken);
        buffer_.resize(old + n);
        if (ec) co_return std::nullopt;
        continue;
      }
      const std::string_view line(buffer_.data(), eol);
      std::optional<Reply> r;
      if (line.find("\"type\":\"http_response\"") != std::string_view::npos) {
        r.emplace();
        r->index = std::stoul(std::string(field(line, "\"request_id\":\"")));
        r->ok = line.find("\"status_code\":200") != std::string_view::npos &&
                line.find("\"error\":") == std::string_view::npos;
        const std::string_view body = field(line, "\"body\":\"");
        r->bodyBytes = body.size() / 4 * 3 - (body.ends_with("==")  ? 2
                                              : body.ends_with("=") ? 1
                                                                    : 0);
      }
      buffer_.erase(0, eol + 1);
      scanned_ = 0;
      if (r) co_return r;
    }
  }

  // The text after `key` up to the next double quote.
  static std::string_view field(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return {};
    const auto from = at + key.size();
    return line.substr(from, line.find('"', from) - from);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  std::optional<portwick::protocol::MessageReader<tcp::socket>> reader_;
  std::string buffer_;       // bytes read after registration
  std::size_t scanned_ = 0;  // of buffer_, already searched for a line feed
};

// The same requests straight to the local server through the HTTP client layer.
Stats direct(const Scenario& sc, const std::string& base, int concurrency,
             std::chrono::milliseconds duration) {
  asio::io_context io(1);
  portwick::http::Client client(io.get_executor());
  Stats stats;
  const auto start = Clock::now();
  const auto deadline = start + duration;
  for (int i = 0; i < concurrency; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (Clock::now() < deadline) {
            portwick::http::Request r;
            r.method = sc.method;
            r.url = base + sc.path;
            r.headers = {
                {"Host", "bench.example.com"}, {"Accept", "*/*"}, {"User-Agent", "bench/1"}};
            r.body = sc.requestBody;
            r.acceptGzip = true;
            r.timeout = std::chrono::seconds(30);
            const auto sent = Clock::now();
            auto res = co_await client.send(std::move(r));
            const auto now = Clock::now();
            if (!res || res->status != 200) {
              ++stats.failures;
            } else if (now <= deadline) {
              ++stats.requests;
              stats.bytes += sc.uploads ? sc.requestBody.size() : res->body.size();
              stats.latencyMs.push_back(
                  std::chrono::duration<double, std::milli>(now - sent).count());
            }
          }
        },
        asio::detached);
  }
  io.run();
  stats.seconds = std::chrono::duration<double>(duration).count();
  return stats;
}

struct ProcStatus {
  double rssMiB = 0;
  double peakMiB = 0;
  double cpuSeconds = 0;
};

ProcStatus procStatus(pid_t pid) {
  ProcStatus out;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rssMiB = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) out.peakMiB = std::stod(line.substr(6)) / 1024;
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  out.cpuSeconds =
      (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

double processCpuSeconds() { return procStatus(getpid()).cpuSeconds; }

// Polls the inspector at the address it printed, on a thread of its own: the list, then
// the newest exchange whole, every 100 ms.
class InspectorPoller {
 public:
  explicit InspectorPoller(const std::string& opened) {
    const auto keyAt = opened.find("/?key=");
    const std::string base = opened.substr(0, keyAt);
    port_ = static_cast<unsigned short>(std::stoi(base.substr(base.rfind(':') + 1)));
    if (keyAt != std::string::npos) key_ = opened.substr(keyAt + 6);
    thread_ = std::thread([this] { run(); });
  }
  ~InspectorPoller() {
    stop_ = true;
    thread_.join();
  }
  std::size_t polls() const { return polls_; }
  double megabytes() const { return static_cast<double>(bytes_) / 1e6; }

 private:
  void run() {
    asio::io_context io;
    while (!stop_) {
      const std::string list = get(io, "/api/requests?key=" + key_);
      if (const auto at = list.find("\"id\":"); at != std::string::npos) {
        const std::string id = list.substr(at + 5, list.find(',', at) - at - 5);
        get(io, "/api/requests/" + id + "?key=" + key_);
      }
      ++polls_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string get(asio::io_context& io, const std::string& target) {
    boost::system::error_code ec;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) return {};
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port_);
    asio::write(s, asio::buffer(request), ec);
    std::string answer;
    char buf[65536];
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      answer.append(buf, n);
      if (ec) break;
    }
    bytes_ += answer.size();
    return answer;
  }

  unsigned short port_ = 0;
  std::string key_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> polls_{0}, bytes_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int concurrency = 32;
  std::string portwick = portwick::test::binaryPath("portwick");
  std::string only;  // run only the scenarios whose name holds this text
  bool inspect = false;
  std::map<std::string, std::string> extraEnv;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--inspect") {
      inspect = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (flag == "--seconds") seconds = std::stod(value);
    if (flag == "--concurrency") concurrency = std::stoi(value);
    if (flag == "--portwick") portwick = value;
    if (flag == "--only") only = value;
    if (flag == "--env") {
      const std::string setting = value;
      const auto eq = setting.find('=');
      if (eq == std::string::npos) {
        fmt::print(stderr, "--env takes NAME=VALUE\n");
        return 2;
      }
      extraEnv[setting.substr(0, eq)] = setting.substr(eq + 1);
    }
  }
  const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::vector<Scenario> scenarios = {
      {"small bodies", "GET", "/small", "", 64, false},
      {"1 MiB responses", "GET", "/big", "", kMiB, false},
      {"1 MiB requests", "POST", "/upload", portwick::test::patternBody(kMiB), 64, true},
  };

  auto small = std::make_shared<const std::string>(portwick::test::patternBody(64));
  auto big = std::make_shared<const std::string>(portwick::test::patternBody(kMiB));
  portwick::test::LocalHttpServer::Options options;
  options.record = false;
  portwick::test::LocalHttpServer local(
      [&](const portwick::test::ReceivedRequest& r) {
        portwick::test::Reply reply;
        reply.sharedBody = r.target == "/big" ? big : small;
        reply.headers = {{"Content-Type", "application/octet-stream"}};
        return reply;
      },
      options);

  ControlServer control;
  portwick::test::TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path()},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"PORTWICK_SERVER", control.address()},
                                            {"PORTWICK_TOKEN", "bench"},
                                            {"PORTWICK_DISABLE_AUTO_UPDATE", "1"}};
  if (inspect) env["PORTWICK_INSPECT"] = "127.0.0.1:0";
  for (const auto& [name, value] : extraEnv) env[name] = value;
  portwick::test::Process client({portwick, "http", std::to_string(local.port())}, env);
  control.accept();
  std::unique_ptr<InspectorPoller> poller;
  if (inspect) {
    std::string opened;
    for (int i = 0; i < 500 && opened.empty(); ++i) {
      const std::string err = client.err();
      const auto at = err.find("portwick inspector: ");
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        opened = err.substr(at + 20, err.find('\n', at) - at - 20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (opened.empty()) {
      fmt::print(stderr, "the inspector's address did not come\n");
      return 1;
    }
    poller = std::make_unique<InspectorPoller>(opened);
  }

  std::string settings;
  for (const auto& [name, value] : extraEnv) settings += fmt::format(", {}={}", name, value);
  fmt::print("HTTP forwarding, {} concurrent requests, {:.1f} s per measurement, {} cores{}{}\n",
             concurrency, seconds, std::thread::hardware_concurrency(),
             inspect ? ", inspector on" : "", settings);
  fmt::print("{:<16} {:<7} {:>9} {:>9} {:>8} {:>8} {:>8} {:>9}\n", "scenario", "path", "req/s",
             "MB/s", "p50 ms", "p99 ms", "max ms", "failures");
  double peakAfterSmall = 0;
  for (const auto& sc : scenarios) {
    if (sc.name.find(only) == std::string::npos) continue;
    // A short warm-up of both paths first (connections, allocations).
    (void)direct(sc, "http://" + local.address(), concurrency, duration / 6);
    (void)control.load(sc, concurrency, duration / 6);

    const double cpu0 = processCpuSeconds();
    Stats d = direct(sc, "http://" + local.address(), concurrency, duration);
    const double directCpu = processCpuSeconds() - cpu0;
    const ProcStatus before = procStatus(client.pid());
    const double cpu1 = processCpuSeconds();
    Stats t = control.load(sc, concurrency, duration);
    const double benchCpu = processCpuSeconds() - cpu1;
    const ProcStatus after = procStatus(client.pid());

    fmt::print("{:<16} {:<7} {:>9.0f} {:>9.1f} {:>8.2f} {:>8.2f} {:>8.2f} {:>9}\n", sc.name,
               "direct", d.rps(), d.mbps(), d.percentile(0.5), d.percentile(0.99),
               d.percentile(1.0), d.failures);
    fmt::print("{:<16} {:<7} {:>9.0f} {:>9.1f} {:>8.2f} {:>8.2f} {:>8.2f} {:>9}\n", "", "tunnel",
               t.rps(), t.mbps(), t.percentile(0.5), t.percentile(0.99), t.percentile(1.0),
               t.failures);
    fmt::print("{:<16} {:<7} {:>9.2f} {:>9.2f}   (tunnel / direct)\n", "", "ratio",
               t.rps() / d.rps(), t.mbps() / d.mbps());
    const double clientCpu = after.cpuSeconds - before.cpuSeconds;
    fmt::print(
        "{:<16} CPU: client {:.2f} s ({:.0f} us/request); bench process {:.2f} s tunnel, "
        "{:.2f} s direct\n",
        "", clientCpu, 1e6 * clientCpu / std::max<std::size_t>(t.requests, 1), benchCpu, directCpu);
    if (sc.name == "small bodies") peakAfterSmall = after.peakMiB;
    if (sc.responseBytes >= kMiB || sc.requestBody.size() >= kMiB) {
      const double inFlight = concurrency * 1.0;
      fmt::print(
          "{:<16} client memory: resident {:.1f} MiB, peak {:.1f} MiB, {:.0f} MiB in flight "
          "(peak / in flight {:.2f}; peak before 1 MiB bodies {:.1f} MiB)\n",
          "", after.rssMiB, after.peakMiB, inFlight, after.peakMiB / inFlight, peakAfterSmall);
    }
  }
  if (poller) {
    fmt::print("inspector polled {} times, {:.1f} MB answered\n", poller->polls(),
               poller->megabytes());
    poller.reset();
  }
  client.kill();
  return 0;
}
