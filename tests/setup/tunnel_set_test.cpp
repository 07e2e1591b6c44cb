// Several tunnels on one event loop against the fake control server: each its own session,
// with its name on its lines, and a new plan that starts, stops and restarts only what
// changed.
#include "setup/tunnel_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <regex>
#include <set>

#include "common/tasks.hpp"
#include "protocol/message_types.hpp"
#include "support/fake_control_server.hpp"
#include "support/local_http_server.hpp"
#include "support/local_services.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"

namespace portwick::setup {
namespace {

namespace msg = protocol::msg;
using protocol::Message;
using test::FakeControlServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The fixture's loop moves only while a test runs it through runUntil. That is why the waits
// inside predicates are given 0ms: they look at what has arrived and return, where a longer wait
// would hold up the very loop that has to bring it.
class TunnelSetTest : public ::testing::Test {
 protected:
  TunnelSetTest() {
    // Each registration gets an ID and a port made from its index, so a tunnel that registers
    // again shows a new identity: index 3 gives t3 and port 30003.
    server_.setRegisterReply([](const Message& reg, std::size_t index) {
      return FakeControlServer::registered(reg.Proto, "t" + std::to_string(index), 30000 + index);
    });
  }
  // The loop is stopped first, then the set is released while the loop, the HTTP client and the
  // captured outputs it was created with still exist.
  ~TunnelSetTest() override {
    io_.stop();
    set_.reset();
  }

  void start(SetOptions options = {}) {
    // The short delay keeps a reconnection well inside runUntil's limit. This and the two outputs
    // are set over whatever the caller passed; the other options go through as given.
    options.timings.reconnectDelay = 20ms;
    options.out = out_.file();
    options.err = err_.file();
    set_ = TunnelSet::create(io_.get_executor(), web_, std::move(options));
  }

  // The local address is also the key by which connectionFor and registrationsOf find a tunnel at
  // the server, so the plans of one test need different ones. Kind and protocol differ for
  // minecraft, which goes over tcp; any other kind is its own protocol.
  TunnelPlan plan(std::string name, std::string kind, std::string local) {
    TunnelPlan p;
    p.name = std::move(name);
    p.kind = kind;
    p.cfg.Proto = kind == "minecraft" ? "tcp" : kind;
    p.cfg.LocalAddr = std::move(local);
    p.cfg.ServerAddr = server_.address();
    p.cfg.Token = "tok";
    return p;
  }

  // Gives true as soon as `done` holds and false at the limit, so the 10 s are spent only by a
  // wait that fails.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test::runUntil(io_, done, limit);
  }
  // The control connection whose register names `local`, its `n`-th such (from 0).
  std::shared_ptr<FakeControlServer::Connection> connectionFor(const std::string& local,
                                                               std::size_t n = 0) {
    std::shared_ptr<FakeControlServer::Connection> found;
    runUntil([&] {
      // The count starts over at each poll, because the list of connections grows meanwhile. With
      // n = 1 the first match only raises `seen` to 1 and the second is returned, which is how a
      // test gets hold of a reconnection. If none comes within the limit the result is null, so
      // callers assert it.
      std::size_t seen = 0;
      for (std::size_t i = 0; i < server_.connectionCount(); ++i) {
        auto c = server_.waitConnection(i, 0ms);
        // Message 0 of a control connection is its register. A connection that has not sent it yet
        // is passed over and looked at again in the next poll.
        auto reg = c ? c->waitMessage(0, 0ms) : std::nullopt;
        if (reg && reg->LocalAddr == local && seen++ == n) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Runs the loop until the client has closed `c`.
  bool closes(FakeControlServer::Connection& c) {
    return runUntil([&] { return c.waitClosed(0ms); });
  }
  // Counts what has reached the server so far, without running the loop. Closed connections stay
  // in the server's list, so a tunnel that was lost and came back counts as 2.
  std::size_t registrationsOf(const std::string& local) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < server_.connectionCount(); ++i) {
      auto reg = server_.waitConnection(i, 0ms)->waitMessage(0, 0ms);
      if (reg && reg->LocalAddr == local) ++n;
    }
    return n;
  }
  std::string printed() {
    // Lines may still be waiting in the set, so they are flushed before the captured text is read.
    // This needs a set, hence start() first.
    EXPECT_TRUE(set_->flush());
    return out_.text();
  }
  bool printedContains(const std::string& s) { return printed().find(s) != std::string::npos; }
  // The names come in the board's order, which is that of the plan applied last, so tests can
  // compare the list with ElementsAre.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& t : set_->board()->tunnels()) {
      out.push_back(t.name + " " + std::string(observe::stateName(t.status->state())));
    }
    return out;
  }

  // web_ takes its executor from io_ and has to be declared after it.
  FakeControlServer server_;
  boost::asio::io_context io_;
  http::Client web_{io_.get_executor()};
  test::CapturedOutput out_, err_;
  std::shared_ptr<TunnelSet> set_;
};

TEST_F(TunnelSetTest, EachTunnelIsASessionOfItsOwnWithItsNameOnItsLines) {
  start();
  auto dns = plan("dns", "udp", "127.0.0.1:5353");
  dns.run = false;
  const PlanChanges first = set_->apply(
      {plan("web", "http", "127.0.0.1:3000"), plan("game", "minecraft", "127.0.0.1:25565"), dns});
  // dns is in the plan but not to run: it is missing from the started list and yet has its place
  // on the board, as "stopped".
  EXPECT_THAT(first.started, ElementsAre("web", "game"));
  auto web = connectionFor("127.0.0.1:3000");
  auto game = connectionFor("127.0.0.1:25565");
  ASSERT_TRUE(web && game);
  ASSERT_TRUE(runUntil([&] {
    return printedContains("web: Tunnel active:\n") &&
           printedContains("game: TCP tunnel active:\n");
  })) << printed();
  EXPECT_THAT(printed(), HasSubstr("web: Tunnel active:\nweb:   https://t"));
  EXPECT_THAT(printed(), HasSubstr(" -> http://127.0.0.1:3000\n"));
  EXPECT_THAT(states(), ElementsAre("web up", "game up", "dns stopped"));
  EXPECT_EQ(server_.connectionCount(), 2u) << "a tunnel that is not to run never connects";

  // One tunnel's loss is its own: it says so and reconnects, the other goes on untouched.
  game->close();
  // Number 1 is the second register for this local address; the closed connection is still number
  // 0.
  auto again = connectionFor("127.0.0.1:25565", 1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(runUntil([&] { return printedContains("game: control connection lost: EOF\n"); }));
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("web: control connection lost")));
  EXPECT_FALSE(web->waitClosed(0ms));
  EXPECT_EQ(registrationsOf("127.0.0.1:3000"), 1u);
  // A message over web's first connection shows that its session still works, beyond the
  // connection merely being open. The ID t7 is one that the register replies of this test do not
  // reach.
  Message renamed;
  renamed.Type = msg::kTunnelRenamed;
  renamed.TunnelID = "t7";
  web->send(renamed);
  ASSERT_TRUE(runUntil([&] { return printedContains("web: Tunnel ID changed: t7\n"); }));
}

// A new plan touches only what it changes: an untouched tunnel keeps its control
// connection and identity; a removed one closes its own; a changed one is a new session.
TEST_F(TunnelSetTest, ANewPlanStartsStopsAndRestartsOnlyWhatChanged) {
  start();
  set_->apply({plan("a", "http", "127.0.0.1:1001"), plan("b", "tcp", "127.0.0.1:1002"),
               plan("c", "udp", "127.0.0.1:1003")});
  auto a = connectionFor("127.0.0.1:1001");
  auto b = connectionFor("127.0.0.1:1002");
  auto c = connectionFor("127.0.0.1:1003");
  ASSERT_TRUE(a && b && c);
  // The second plan should meet sessions that have had their answers; otherwise a tunnel still
  // connecting could blur what the reload did.
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  // The client's address is kept to tell the same session from a new one with the same name and
  // plan.
  tunnel::Client* before = set_->client("a");

  // Each tunnel stands for one case: d is new, c is left out, b has the same name but moves from
  // port 1002 to 2002, and a is the same plan in another place, which must not count as a change.
  const PlanChanges changes =
      set_->apply({plan("d", "tcp", "127.0.0.1:1004"), plan("a", "http", "127.0.0.1:1001"),
                   plan("b", "tcp", "127.0.0.1:2002")});
  EXPECT_THAT(changes.started, ElementsAre("d"));
  EXPECT_THAT(changes.stopped, ElementsAre("c"));
  EXPECT_THAT(changes.restarted, ElementsAre("b"));
  EXPECT_THAT(changes.unchanged, ElementsAre("a"));
  EXPECT_TRUE(closes(*c)) << "a stopped tunnel closes its control connection";
  EXPECT_TRUE(closes(*b));
  ASSERT_TRUE(connectionFor("127.0.0.1:2002"));
  ASSERT_TRUE(connectionFor("127.0.0.1:1004"));
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  EXPECT_EQ(set_->client("a"), before);
  EXPECT_FALSE(a->waitClosed(0ms));
  EXPECT_EQ(registrationsOf("127.0.0.1:1001"), 1u);
  // The board follows the new plan's order. c is gone from it altogether, unlike a tunnel that is
  // in the plan with run set to false.
  EXPECT_THAT(states(), ElementsAre("d up", "a up", "b up"));
  // A stopped tunnel says nothing more: no loss, no reconnection.
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("control connection lost")));
  // With a delay of 20ms, a stop mistaken for a loss would soon register the old addresses again.
  // One registration each means that neither c nor the old b came back.
  EXPECT_EQ(registrationsOf("127.0.0.1:1003"), 1u);
  EXPECT_EQ(registrationsOf("127.0.0.1:1002"), 1u);
}

// A stopped tunnel's TCP pairs run on to their end over their own data connections; then
// the session goes.
TEST_F(TunnelSetTest, AStoppedTunnelsTCPPairsRunToTheirEnd) {
  test::LocalTCPService local;
  // The server accepts each data connection with "attached"; from then on it carries the raw bytes
  // of one TCP pair.
  server_.setAttachReply([](const Message&, std::size_t) {
    return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached")};
  });
  start();
  set_->apply({plan("game", "tcp", local.address())});
  auto control = connectionFor(local.address());
  ASSERT_TRUE(control);
  // The server asks for a pair: the client answers with a data connection to the server and a
  // connection to the local service. Both must be there before the plan changes, or there would be
  // no open pair to outlive it.
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  control->send(open);
  std::shared_ptr<FakeControlServer::Connection> data;
  ASSERT_TRUE(runUntil([&] { return (data = server_.waitDataConnection(0, 0ms)) != nullptr; }));
  std::shared_ptr<test::LocalTCPService::Connection> service;
  ASSERT_TRUE(runUntil([&] { return (service = local.waitAccepted(0, 0ms)) != nullptr; }));

  // An empty plan stops the one tunnel there is, in the middle of its pair.
  set_->apply({});
  EXPECT_TRUE(closes(*control));
  // The session has left the plan and its control connection is closed, but it is kept as retiring
  // for the pair's sake.
  EXPECT_EQ(set_->retiring(), 1u);
  // Bytes go both ways after the control connection has closed, so the pair does not depend on it.
  data->sendRaw("ping");
  ASSERT_TRUE(runUntil([&] { return service->waitReceived(4, 0ms); }));
  service->send("pong");
  ASSERT_TRUE(runUntil([&] { return data->waitPayload(4, 0ms); }));
  EXPECT_EQ(data->payload(), "pong");
  // The ends close one after the other: the server's close reaches the service as the end of its
  // input, and then the service closes its own side. With both directions over, nothing holds the
  // session any longer.
  data->close();
  ASSERT_TRUE(runUntil([&] { return service->ended(); }));
  service->close();
  ASSERT_TRUE(runUntil([&] { return set_->retiring() == 0; })) << "the session goes at the end";
}

// Replies that one tunnel's server does not read hold up that tunnel alone: another on the
// same loop goes on answering.
TEST_F(TunnelSetTest, ATunnelWhoseServerDoesNotReadStallsNoOther) {
  // 64 replies of 256 KiB make 16 MiB against a bound of 1 MiB. Four bodies would fill the bound;
  // the others make up for what the socket buffers take in before anything is held back.
  const std::string big(256 * 1024, 'x');
  const auto answer = [&](const test::ReceivedRequest& r) {
    return test::Reply::text(r.target == "/big" ? big : "small");
  };
  test::LocalHttpServer site(answer), other(answer);
  SetOptions options;
  options.timings.maxPendingBytes = 1 << 20;
  // Passed as a copy, so `options` still holds the bound that is compared with heldBytes below.
  start(options);
  set_->apply({plan("slow", "http", site.address()), plan("fast", "http", other.address())});
  auto slow = connectionFor(site.address());
  auto fast = connectionFor(other.address());
  ASSERT_TRUE(slow && fast);
  // Paused only after connectionFor has found the register, which the server has to read first.
  slow->pauseReading();
  Message request;
  request.Type = msg::kHTTPRequest;
  request.Method = "GET";
  request.URL = "/big";
  for (int i = 0; i < 64; ++i) {
    request.RequestID = "r" + std::to_string(i);
    slow->send(request);
  }
  ASSERT_TRUE(runUntil([&] {
    return set_->client("slow")->heldBytes() >= options.timings.maxPendingBytes;
  })) << "the slow tunnel's replies back up to its bound";

  request.URL = "/small";
  request.RequestID = "quick";
  fast->send(request);
  std::optional<Message> reply;
  // Message 0 is fast's register, so its first reply is message 1. The slow tunnel is still at its
  // bound while this one is awaited.
  ASSERT_TRUE(runUntil([&] { return (reply = fast->waitMessage(1, 0ms)).has_value(); }));
  EXPECT_EQ(reply->RequestID, "quick");
  EXPECT_EQ(reply->StatusCode, 200);
  // Held bytes are counted for each client on its own: the slow tunnel's backlog does not show up
  // here.
  EXPECT_EQ(set_->client("fast")->heldBytes(), 0u);
  slow->resumeReading();
}

// Tunnels spread over several loops: each lives on one, the set and its companions on the
// caller's.
class SeveralLoopsTest : public TunnelSetTest {
 protected:
  // Hides the base class's start, which is not virtual: it applies to calls made from tests of
  // this fixture. The number of loops is set here, the timings and outputs by the base.
  void start(SetOptions options = {}) {
    options.loops = 3;
    TunnelSetTest::start(std::move(options));
  }

  static http::Request getRequest(std::string url) {
    http::Request r;
    r.url = std::move(url);
    // Shorter than runUntil's 10 s, so a request that hangs ends as a failure before get() gives
    // up waiting. That matters because the task writes its result into a local variable of get().
    r.timeout = 5s;
    return r;
  }
  // GET `url` through the test's HTTP client: the body, or "" with a failure noted.
  std::string get(const std::string& url) {
    // Empty until the task ends, then either a failure or a response, so both levels are tested
    // before the body is read. A status other than 200 is noted as a test failure, but its body is
    // returned all the same.
    std::optional<Result<http::Response>> got;
    spawnTask(io_.get_executor(),
              [&]() -> boost::asio::awaitable<void> { got = co_await web_.send(getRequest(url)); });
    EXPECT_TRUE(runUntil([&] { return got.has_value(); })) << url;
    if (!got || !*got) return {};
    EXPECT_EQ((*got)->status, 200) << url << ": " << (*got)->body;
    return (*got)->body;
  }
};

// Four busy HTTP tunnels on three loops: every request is answered once, and counted once
// on the metrics page, in the log and by the inspector, while the page, the agent API and
// the inspector answer on the set's loop all along.
TEST_F(SeveralLoopsTest, EveryExchangeIsAnsweredAndCountedOnceWhateverItsLoop) {
  constexpr int kRequests = 200;  // per tunnel
  // The body is 2 bytes long, which the check of the forwarded bytes below counts on.
  const auto answer = [](const test::ReceivedRequest&) { return test::Reply::text("ok"); };
  std::vector<std::unique_ptr<test::LocalHttpServer>> sites;
  test::TempDir dir;
  const std::string logPath = dir.path() + "/events.jsonl";
  start();
  SharedPlan shared;
  // Port 0 lets the system pick free ports for the metrics page and the inspector, so the test has
  // to learn the real addresses from what the set prints.
  shared.log = observe::LogTarget{logPath};
  shared.metrics = http::ListenAddress{"127.0.0.1:0", 0};
  shared.inspect = inspect::InspectAddress{"127.0.0.1:0", 0};
  // What startShared returns is an error if there is one, so false means that the log, the page
  // and the inspector are up.
  ASSERT_FALSE(set_->startShared(shared));
  std::vector<TunnelPlan> plans;
  for (int i = 0; i < 4; ++i) {
    sites.push_back(std::make_unique<test::LocalHttpServer>(answer));
    plans.push_back(plan("w" + std::to_string(i), "http", sites.back()->address()));
  }
  set_->apply(plans);
  EXPECT_EQ(set_->loops(), 3u);
  EXPECT_EQ(set_->loopOf("w0"), 0u);
  EXPECT_EQ(set_->loopOf("w1"), 1u);
  EXPECT_EQ(set_->loopOf("w2"), 2u);
  EXPECT_EQ(set_->loopOf("w3"), 0u) << "the fourth goes where the fewest are, the first such";
  std::vector<std::shared_ptr<FakeControlServer::Connection>> controls;
  for (const auto& site : sites) controls.push_back(connectionFor(site->address()));
  for (const auto& c : controls) ASSERT_TRUE(c);
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  const std::string err = err_.text();
  // The match points into `err`, which therefore has to stay alive, and the second search
  // overwrites it. That is why the metrics address is copied out in between. The inspector's line
  // also gives the key that its requests must carry.
  std::smatch found;
  ASSERT_TRUE(std::regex_search(err, found, std::regex(R"(portwick metrics: (\S+)/metrics)")))
      << err;
  const std::string metrics = found[1];
  ASSERT_TRUE(std::regex_search(err, found, std::regex(R"(portwick inspector: (\S+)/\?key=(\w+))")))
      << err;
  const std::string requests = std::string(found[1]) + "/api/requests?key=" + std::string(found[2]);

  // The companions are read on this loop while the tunnels work on theirs.
  bool done = false;
  // Counts whole rounds of the three URLs. It and `done` need no lock, since the task runs on the
  // same loop that the test itself drives.
  std::size_t reads = 0;
  spawnTask(io_.get_executor(), [&]() -> boost::asio::awaitable<void> {
    while (!done) {
      for (const std::string& url : {metrics + "/metrics", metrics + "/api/tunnels", requests}) {
        auto got = co_await web_.send(getRequest(url));
        EXPECT_TRUE(got && got->status == 200) << url;
      }
      ++reads;
    }
  });
  Message request;
  request.Type = msg::kHTTPRequest;
  request.Method = "GET";
  // The tunnels take turns within each round, so that the four are busy at the same time and not
  // one after another; 800 requests go out in all.
  for (int k = 0; k < kRequests; ++k) {
    for (std::size_t t = 0; t < controls.size(); ++t) {
      // The ID names both tunnel and round, such as w2-17, while the path /r/17 is the same for
      // each tunnel. Checks that go by path therefore have to keep the tunnels apart.
      request.RequestID = "w" + std::to_string(t) + "-" + std::to_string(k);
      request.URL = "/r/" + std::to_string(k);
      controls[t]->send(request);
    }
  }
  ASSERT_TRUE(runUntil(
      [&] {
        // One message more than there are requests, for the register that comes first: 201.
        return std::all_of(controls.begin(), controls.end(),
                           [](auto& c) { return c->messageCount() >= kRequests + 1; });
      },
      60s));
  ASSERT_TRUE(runUntil([&] { return reads >= 2; })) << "the companions answered meanwhile";
  // The reading task sees this at the top of its loop and ends after the round it is in, which the
  // later waits give it time to finish.
  done = true;

  for (std::size_t t = 0; t < controls.size(); ++t) {
    std::set<std::string> answered;
    // Replies are messages 1 to 200. They may come in any order, so the IDs are gathered in a set:
    // 200 replies with 200 different IDs mean that none was answered twice or left out. The prefix
    // shows that no reply went to another tunnel's connection.
    for (std::size_t i = 1; i <= kRequests; ++i) {
      const auto reply = controls[t]->waitMessage(i, 0ms);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Type, msg::kHTTPResponse);
      EXPECT_EQ(reply->StatusCode, 200) << reply->RequestID;
      EXPECT_TRUE(reply->RequestID.starts_with("w" + std::to_string(t) + "-")) << reply->RequestID;
      answered.insert(reply->RequestID);
    }
    EXPECT_EQ(answered.size(), std::size_t{kRequests}) << "each request answered once";
    EXPECT_FALSE(controls[t]->waitMessage(kRequests + 1, 0ms)) << "and nothing more";
  }

  // The page counts each exchange once, and the bytes of each reply.
  const auto sample = [](const std::string& page, const std::string& series) {
    // The newline before and the space after make the match a whole series at the start of a line,
    // not part of a longer name. The 2 skips those two characters: for "abc" found at 0, the value
    // starts at 5. A series that is absent gives "(missing)", which equals no number and reads
    // well in a failure.
    const auto at = page.find("\n" + series + " ");
    if (at == std::string::npos) return std::string("(missing)");
    const auto from = at + series.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
  };
  std::string page;
  const auto counted = [&](const std::string& series, std::size_t n) {
    return sample(page, series) == std::to_string(n);
  };
  // A reply at the server does not mean that the page counts it yet, so the page is fetched until
  // w3's count is full. The checks below then read that same page for the four tunnels.
  ASSERT_TRUE(runUntil([&] {
    page = get(metrics + "/metrics");
    return counted(R"(portwick_http_requests_total{tunnel="w3",class="2xx"})", kRequests);
  }));
  for (int t = 0; t < 4; ++t) {
    const std::string name = "tunnel=\"w" + std::to_string(t) + "\"";
    EXPECT_EQ(sample(page, "portwick_http_requests_total{" + name + ",class=\"2xx\"}"),
              std::to_string(kRequests));
    EXPECT_EQ(sample(page, "portwick_http_request_duration_seconds_count{" + name + "}"),
              std::to_string(kRequests));
    // 200 replies of 2 bytes each: 400.
    EXPECT_EQ(sample(page, "portwick_forwarded_bytes_total{" + name +
                               ",kind=\"http\",direction=\"out\"}"),
              std::to_string(2 * kRequests));
  }

  // The log has one line for each, each tunnel's paths once each.
  ASSERT_TRUE(set_->flush());
  // A multiset keeps repeats. If one path were logged twice in place of another, it would still
  // hold 200, but the set made from it below only 199.
  std::map<std::string, std::multiset<std::string>> logged;
  const std::string log = test::readFile(logPath);
  // The raw string has a delimiter of its own because the pattern contains )" and would otherwise
  // end there.
  const std::regex http(
      R"re("event":"http","tunnel":"(\w+)","method":"GET","path":"([^"]+)","status":200)re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), http); it != std::sregex_iterator();
       ++it) {
    logged[(*it)[1]].insert((*it)[2]);
  }
  ASSERT_EQ(logged.size(), 4u) << log.substr(0, 2000);
  for (const auto& [tunnel, paths] : logged) {
    EXPECT_EQ(paths.size(), std::size_t{kRequests}) << tunnel;
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), std::size_t{kRequests})
        << tunnel << ": a path logged twice";
  }

  // The inspector kept each once: ids count every exchange, the latest are all different.
  const std::string list = get(requests);
  // Two adjacent raw strings form one pattern. It takes only entries whose replayOf is 0.
  const std::regex listed(
      R"re(\{"id":(\d+),"replayOf":0,"tunnel":"(\w+)","time":"[^"]*","durationMs":[0-9.]+,)re"
      R"re("method":"GET","url":"([^"]*)")re");
  std::set<std::string> kept;
  std::uint64_t newest = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), listed);
       it != std::sregex_iterator(); ++it) {
    // The highest id is taken whatever the order of the list. With ids counting each exchange, 4
    // tunnels of 200 requests end at 800, even though the list itself holds just the latest.
    newest = std::max<std::uint64_t>(newest, std::stoull((*it)[1]));
    // Tunnel and path together, such as "w2 /r/17", since four exchanges share each path. An entry
    // listed twice would leave the set short of kKeptExchanges.
    kept.insert(std::string((*it)[2]) + " " + std::string((*it)[3]));
  }
  EXPECT_EQ(newest, std::uint64_t{4 * kRequests});
  EXPECT_EQ(kept.size(), inspect::kKeptExchanges);
}

// A reload across loops: a stopped tunnel on a loop of its own says nothing more, its TCP
// pair runs on to its end and then the session goes; a restarted one is a new session; an
// untouched one keeps its session, its loop and its control connection.
TEST_F(SeveralLoopsTest, AReloadStopsAndRestartsOnTheirLoopsAndLeavesTheRestAlone) {
  test::LocalTCPService local;
  server_.setAttachReply([](const Message&, std::size_t) {
    return FakeControlServer::AttachAnswer{FakeControlServer::attachReply("attached")};
  });
  start();
  // Placed in plan order on empty loops, a gets loop 0, game loop 1 and c loop 2, so the reload
  // below has to reach tunnels on different loops.
  set_->apply({plan("a", "http", "127.0.0.1:1001"), plan("game", "tcp", local.address()),
               plan("c", "udp", "127.0.0.1:1003")});
  EXPECT_EQ(set_->loopOf("game"), 1u);
  EXPECT_EQ(set_->loopOf("c"), 2u);
  auto a = connectionFor("127.0.0.1:1001");
  auto game = connectionFor(local.address());
  auto c = connectionFor("127.0.0.1:1003");
  ASSERT_TRUE(a && game && c);
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  tunnel::Client* before = set_->client("a");
  // The pair is opened on game's loop before the reload, as in the test with one loop, so that
  // game has something to finish when it is stopped.
  Message open;
  open.Type = msg::kTCPOpen;
  open.ConnID = "c1";
  game->send(open);
  std::shared_ptr<FakeControlServer::Connection> data;
  ASSERT_TRUE(runUntil([&] { return (data = server_.waitDataConnection(0, 0ms)) != nullptr; }));
  std::shared_ptr<test::LocalTCPService::Connection> service;
  ASSERT_TRUE(runUntil([&] { return (service = local.waitAccepted(0, 0ms)) != nullptr; }));

  // game is left out and c moves from port 1003 to 2003, while a stays as it was.
  const PlanChanges changes =
      set_->apply({plan("a", "http", "127.0.0.1:1001"), plan("c", "udp", "127.0.0.1:2003")});
  EXPECT_THAT(changes.stopped, ElementsAre("game"));
  EXPECT_THAT(changes.restarted, ElementsAre("c"));
  EXPECT_TRUE(closes(*game)) << "the stopped tunnel closes its control connection";
  EXPECT_TRUE(closes(*c));
  ASSERT_TRUE(connectionFor("127.0.0.1:2003"));
  ASSERT_TRUE(runUntil([&] { return set_->board()->ready(); }));
  EXPECT_EQ(set_->client("a"), before);
  EXPECT_EQ(set_->loopOf("a"), 0u);
  // Loop 1 is taken although game's pair still runs there: a retiring session does not count when
  // the least used loop is chosen.
  EXPECT_EQ(set_->loopOf("c"), 1u) << "the restarted one takes the loop left free";
  EXPECT_FALSE(a->waitClosed(0ms));
  EXPECT_THAT(states(), ElementsAre("a up", "c up"));

  // The pair goes on over its data connection, on its loop, to its end; then it goes.
  EXPECT_EQ(set_->retiring(), 1u);
  data->sendRaw("ping");
  ASSERT_TRUE(runUntil([&] { return service->waitReceived(4, 0ms); }));
  service->send("pong");
  ASSERT_TRUE(runUntil([&] { return data->waitPayload(4, 0ms); }));
  EXPECT_EQ(data->payload(), "pong");
  data->close();
  ASSERT_TRUE(runUntil([&] { return service->ended(); }));
  service->close();
  ASSERT_TRUE(runUntil([&] { return set_->retiring() == 0; })) << "the session goes at the end";
  // Neither the stop of game nor the restart of c is reported as a loss, and the single
  // registration below shows that game did not try to reconnect while its pair ran out.
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("control connection lost")));
  EXPECT_EQ(registrationsOf(local.address()), 1u);
}

}  // namespace
}  // namespace portwick::setup
