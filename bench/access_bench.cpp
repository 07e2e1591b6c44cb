// What basic authentication costs an HTTP tunnel: a stand-in control server keeps many
// http_requests in flight through a running `portwick http` process to a fast local HTTP
// server, each carrying an Authorization field, once per configuration of the tunnel in the
// same run: no access rules, a plain password, a bcrypt hash (its credentials remembered
// after the first check), and a bcrypt hash with new credentials in every request (a hash
// checked per request, on the worker threads). Prints requests/s and p50/p99 latency of
// each (the median of three rounds taken in turns), and each one's requests/s as a ratio of
// the tunnel without rules.
//
// Usage: access_bench [--seconds S] [--concurrency N] [--portwick PATH]

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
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

struct Stats {
  std::size_t requests = 0, failures = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
  double rps() const { return static_cast<double>(requests) / seconds; }
  double percentile(double p) {
    if (latencyMs.empty()) return 0;
    std::sort(latencyMs.begin(), latencyMs.end());
    return latencyMs[std::min(latencyMs.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencyMs.size())))];
  }
};

// The edge's side of one client: registers it, then keeps `concurrency` requests in flight,
// the i-th with the Authorization value authorization(i), and reads the replies.
class ControlServer {
 public:
  ControlServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

  void accept() {
    auto done = asio::co_spawn(io_, acceptAndRegister(), asio::use_future);
    io_.run();
    io_.restart();
    done.get();
  }

  Stats load(const std::function<std::string(std::size_t)>& authorization, int concurrency,
             std::chrono::milliseconds duration) {
    auto done = asio::co_spawn(io_, drive(authorization, concurrency, duration), asio::use_future);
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
    Message answer;
    answer.Type = msg::kRegistered;
    answer.Proto = "http";
    answer.TunnelID = "bench";
    answer.PublicURL = "https://bench.example.com";
    co_await asio::async_write(*socket_, asio::buffer(portwick::protocol::encodeMessage(answer)),
                               asio::use_awaitable);
  }

  asio::awaitable<Stats> drive(std::function<std::string(std::size_t)> authorization,
                               int concurrency, std::chrono::milliseconds duration) {
    std::vector<Clock::time_point> sentAt;
    Stats stats;
    const auto start = Clock::now();
    const auto deadline = start + duration;
    int inFlight = 0;
    std::string pending;  // requests to write
    auto queue = [&] {
      Message m;
      m.Type = msg::kHTTPRequest;
      m.RequestID = std::to_string(sentAt.size());
      m.Method = "GET";
      m.URL = "/small";
      m.Host = "bench.example.com";
      m.RemoteAddr = "203.0.113.7:4711";
      m.Headers = {{"Accept", {"*/*"}}, {"Authorization", {authorization(sentAt.size())}}};
      pending += portwick::protocol::encodeMessage(m);
      sentAt.push_back(Clock::now());
      ++inFlight;
    };
    auto flush = [&]() -> asio::awaitable<bool> {
      if (pending.empty()) co_return true;
      const std::string out = std::move(pending);
      pending.clear();
      auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(out), kToken);
      (void)n;
      co_return !ec;
    };
    for (int i = 0; i < concurrency; ++i) queue();
    const bool first = co_await flush();
    if (!first) throw std::runtime_error("write failed");
    while (inFlight > 0) {
      auto reply = co_await reader_->read();
      if (!reply) throw std::runtime_error("control connection closed");
      if (reply->Type != msg::kHTTPResponse) continue;
      --inFlight;
      const auto now = Clock::now();
      const std::size_t index = std::stoul(reply->RequestID);
      if (reply->StatusCode != 200) {
        ++stats.failures;
      } else if (sentAt[index] >= start && now <= deadline) {
        ++stats.requests;
        stats.latencyMs.push_back(
            std::chrono::duration<double, std::milli>(now - sentAt[index]).count());
      }
      if (now < deadline) queue();
      const bool written = co_await flush();
      if (!written) throw std::runtime_error("write failed");
    }
    stats.seconds = std::chrono::duration<double>(duration).count();
    co_return stats;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
  std::optional<portwick::protocol::MessageReader<tcp::socket>> reader_;
};

std::string basic(std::string_view credentials) {
  std::string out = "Basic ";
  portwick::appendBase64(out, credentials);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int concurrency = 32;
  std::string portwick = portwick::test::binaryPath("portwick");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--concurrency") concurrency = std::stoi(argv[i + 1]);
    if (flag == "--portwick") portwick = argv[i + 1];
  }
  const auto duration = std::chrono::milliseconds(static_cast<long>(seconds * 1000));

  // A bcrypt hash as htpasswd makes it (cost 5, its default).
  std::string bcrypt;
  {
    portwick::test::Process p({"/usr/bin/htpasswd", "-nbB", "web", "correct horse"}, {});
    if (p.wait() == 0) {
      bcrypt = p.out();
      while (!bcrypt.empty() && (bcrypt.back() == '\n' || bcrypt.back() == '\r')) bcrypt.pop_back();
    }
  }

  portwick::test::LocalHttpServer::Options options;
  options.record = false;
  auto body = std::make_shared<const std::string>(portwick::test::patternBody(64));
  portwick::test::LocalHttpServer local(
      [&](const portwick::test::ReceivedRequest&) {
        portwick::test::Reply reply;
        reply.sharedBody = body;
        return reply;
      },
      options);

  const std::string valid = basic("web:correct horse");
  struct Variant {
    std::string name;
    std::vector<std::string> flags;
    std::function<std::string(std::size_t)> authorization;
  };
  std::vector<Variant> variants = {
      {"no rules", {}, [&](std::size_t) { return valid; }},
      {"plain password", {"--basic-auth", "web:correct horse"}, [&](std::size_t) { return valid; }},
  };
  if (!bcrypt.empty()) {
    variants.push_back(
        {"bcrypt, remembered", {"--basic-auth", bcrypt}, [&](std::size_t) { return valid; }});
    // Trailing spaces make values that carry the same credentials and are each new to the
    // tunnel (far more of them than it remembers).
    variants.push_back({"bcrypt, new each", {"--basic-auth", bcrypt}, [&](std::size_t i) {
                          return valid + std::string(i % 4096 + 1, ' ');
                        }});
  }

  // Every tunnel runs from the start; the measurements take turns, round after round, so
  // that what else the machine does meanwhile falls on all of them alike.
  struct Running {
    std::unique_ptr<ControlServer> control = std::make_unique<ControlServer>();
    portwick::test::TempDir home;
    std::unique_ptr<portwick::test::Process> client;
    std::vector<Stats> rounds;
  };
  std::vector<Running> running(variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    Running& r = running[i];
    std::vector<std::string> args = {portwick, "http", std::to_string(local.port())};
    args.insert(args.end(), variants[i].flags.begin(), variants[i].flags.end());
    r.client = std::make_unique<portwick::test::Process>(
        args, std::map<std::string, std::string>{{"HOME", r.home.path()},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"PORTWICK_SERVER", r.control->address()},
                                                 {"PORTWICK_TOKEN", "bench"},
                                                 {"PORTWICK_DISABLE_AUTO_UPDATE", "1"}});
    r.control->accept();
    (void)r.control->load(variants[i].authorization, concurrency, duration / 6);  // warm-up
  }
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      running[i].rounds.push_back(
          running[i].control->load(variants[i].authorization, concurrency, duration));
    }
  }

  fmt::print(
      "HTTP requests with basic auth, {} concurrent, {} rounds of {:.1f} s each, {} cores{}\n",
      concurrency, kRounds, seconds, std::thread::hardware_concurrency(),
      bcrypt.empty() ? " (no htpasswd: no bcrypt)" : "");
  fmt::print("{:<20} {:>9} {:>8} {:>8} {:>9} {:>8}\n", "tunnel (median)", "req/s", "p50 ms",
             "p99 ms", "failures", "ratio");
  double baseline = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    auto& rounds = running[i].rounds;
    std::sort(rounds.begin(), rounds.end(),
              [](const Stats& a, const Stats& b) { return a.rps() < b.rps(); });
    Stats& s = rounds[rounds.size() / 2];
    std::size_t failures = 0;
    for (const auto& r : rounds) failures += r.failures;
    if (baseline == 0) baseline = s.rps();
    fmt::print("{:<20} {:>9.0f} {:>8.2f} {:>8.2f} {:>9} {:>8.2f}\n", variants[i].name, s.rps(),
               s.percentile(0.5), s.percentile(0.99), failures, s.rps() / baseline);
    running[i].client->kill();
  }
  return 0;
}
