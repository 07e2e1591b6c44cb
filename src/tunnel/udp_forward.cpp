#include "tunnel/udp_forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <vector>

#include "common/tasks.hpp"
#include "common/would_wait.hpp"
#include "net/datagrams.hpp"
#include "net/resolve.hpp"
#include "platform/process.hpp"
#include "protocol/control_connection.hpp"
#include "protocol/message_types.hpp"

namespace portwick::tunnel {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Datagrams a reader passes on before it lets other tasks run.
constexpr std::size_t kDatagramsPerTurn = 64;
// Datagrams taken from a socket per system call: room for this many of the largest size
// is reserved, though only the pages that datagrams fill are ever touched.
constexpr std::size_t kDatagramsPerCall = 16;

// When this many sessions fewer are open than at the most since the last time, the memory
// they held is handed back to the system, once the wave of endings has had a moment to
// pass: sessions that expire together end within a few turns of each other.
constexpr std::size_t kReturnMemoryAfter = 256;
constexpr std::chrono::seconds kReturnMemoryDelay{1};

// Marks when the last datagram of a burst has gone out, or been dropped.
struct Landing {
  explicit Landing(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  bool done = false;
  asio::steady_timer wake;  // cancelled when done
};

asio::awaitable<void> sendThenLand(SendFunc send, protocol::Message m,
                                   std::shared_ptr<Landing> landing) {
  struct Land {
    Landing& l;
    ~Land() {
      l.done = true;
      l.wake.cancel();
    }
  } land{*landing};
  co_await send(std::move(m));
}

}  // namespace

// One remote peer: its own socket towards the local service.
struct UDPForwarder::Session {
  Session(udp::socket s, const asio::any_io_executor& ex) : conn(std::move(s)), idle(ex) {}
  void close() {
    boost::system::error_code ignored;
    conn.close(ignored);
    idle.cancel();
  }

  udp::socket conn;
  asio::steady_timer idle;     // fires to check whether the session has expired
  Clock::time_point lastSeen;  // the last datagram either way
  Clock::time_point opened;
  Traffic::Flow datagrams, bytes;
};

// What the forwarder shares with its reader tasks and idle timers. Everything runs on one
// executor; a task never suspends between looking at this state and acting on it, which
// stands in for holding a lock.
struct UDPForwarder::State {
  State(asio::any_io_executor e, std::string addr, SendFunc s, std::chrono::milliseconds i,
        std::size_t most, StatusOutput& o, std::shared_ptr<Traffic> t,
        std::shared_ptr<EventObserver> ev, std::shared_ptr<VisitorAccess> a)
      : ex(std::move(e)),
        localAddr(std::move(addr)),
        send(std::move(s)),
        idleTimeout(i),
        maxSessions(most),
        out(o),
        traffic(t ? std::move(t) : std::make_shared<Traffic>()),
        events(std::move(ev)),
        access(std::move(a)),
        readersDone(ex, Clock::time_point::max()),
        memoryDue(ex) {}

  // Whether `s` is still the table's session for `connID`.
  bool current(const std::string& connID, const std::shared_ptr<Session>& s) const {
    if (closed) return false;
    auto it = sessions.find(connID);
    return it != sessions.end() && it->second == s;
  }
  // Ends `s`: out of the table (if still there, its end reported for `reason`) and its
  // socket closed.
  void remove(const std::string& connID, const std::shared_ptr<Session>& s, UDPEndReason reason) {
    auto it = sessions.find(connID);
    if (it != sessions.end() && it->second == s) {
      sessions.erase(it);
      ended(connID, *s, reason);
    }
    s->close();
  }
  // Reports the end of a session that has left the table.
  void ended(std::string_view connID, const Session& s, UDPEndReason reason) const {
    if (!events) return;
    events->udpEnded({.connID = connID,
                      .reason = reason,
                      .datagramsIn = s.datagrams.in,
                      .bytesIn = s.bytes.in,
                      .datagramsOut = s.datagrams.out,
                      .bytesOut = s.bytes.out,
                      .took = Clock::now() - s.opened});
  }
  // A printed failure, reported too.
  void failed(const std::string& line) {
    out.print(line);
    if (events) events->udpFailed(std::string_view(line).substr(0, line.size() - 1));
  }
  // Makes room for one more session: the one silent for longest goes. A linear look, paid
  // only by a new peer when the table is full.
  void makeRoom() {
    if (sessions.size() < maxSessions || sessions.empty()) return;
    auto oldest = sessions.begin();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second->lastSeen < oldest->second->lastSeen) oldest = it;
    }
    std::shared_ptr<Session> s = oldest->second;
    const std::string connID = oldest->first;
    sessions.erase(oldest);
    ended(connID, *s, UDPEndReason::Evicted);
    s->close();  // its reader wakes, finds itself stale and ends
  }
  // One reader has ended: when many have since the peak, the memory goes back soon.
  void readerEnded(const std::shared_ptr<State>& self) {
    if (--readers == 0) readersDone.cancel();
    if (closed || memoryReturnDue || readersPeak - readers < kReturnMemoryAfter) return;
    memoryReturnDue = true;
    memoryDue.expires_after(kReturnMemoryDelay);
    memoryDue.async_wait([weak = std::weak_ptr<State>(self)](boost::system::error_code ec) {
      auto st = weak.lock();
      if (ec || !st) return;
      st->returnMemory();
    });
  }
  void returnMemory() {
    memoryReturnDue = false;
    readersPeak = readers;
    platform::returnFreeMemory();
  }

  asio::any_io_executor ex;
  std::string localAddr;
  SendFunc send;
  std::chrono::milliseconds idleTimeout;
  std::size_t maxSessions;
  StatusOutput& out;
  std::shared_ptr<Traffic> traffic;
  std::shared_ptr<EventObserver> events;
  std::shared_ptr<VisitorAccess> access;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  bool closed = false;
  std::size_t readers = 0;
  asio::steady_timer readersDone;  // cancelled when the last reader has ended
  std::size_t readersPeak = 0;     // the most readers since memory was last returned
  bool memoryReturnDue = false;
  asio::steady_timer memoryDue;
  // One receive batch serves every reader: its datagrams are copied out before the reader
  // next suspends.
  std::unique_ptr<net::DatagramBatch> received;
};

UDPForwarder::UDPForwarder(asio::any_io_executor ex, std::string localAddr, SendFunc send,
                           std::chrono::milliseconds idle, std::size_t maxSessions,
                           StatusOutput& out, std::shared_ptr<Traffic> traffic,
                           std::shared_ptr<EventObserver> events,
                           std::shared_ptr<VisitorAccess> access)
    : st_(std::make_shared<State>(std::move(ex), std::move(localAddr), std::move(send), idle,
                                  maxSessions, out, std::move(traffic), std::move(events),
                                  std::move(access))) {}

UDPForwarder::~UDPForwarder() {
  st_->closed = true;
  for (auto& [id, s] : st_->sessions) s->close();
  st_->sessions.clear();
}

std::size_t UDPForwarder::sessionCount() const { return st_->sessions.size(); }
std::size_t UDPForwarder::readerCount() const { return st_->readers; }

asio::awaitable<void> UDPForwarder::handleData(protocol::Message m) {
  if (m.ConnID.empty() || m.Data.size() > kMaxDatagram) co_return;
  State& st = *st_;
  if (st.closed) co_return;
  std::shared_ptr<Session> s;
  if (auto it = st.sessions.find(m.ConnID); it != st.sessions.end()) {
    s = it->second;
  } else {
    // A peer is judged by its first datagram; one turned away gets no socket.
    if (st.access) {
      if (auto refused = st.access->checkAddress(m.RemoteAddr)) {
        const std::string address = shownAddress(m.RemoteAddr);
        st.access->refused(
            {.kind = RefusedKind::UDP, .reason = *refused, .address = address, .connID = m.ConnID});
        co_return;
      }
    }
    s = co_await openSession(m.ConnID);
    if (!s) co_return;
  }
  s->lastSeen = Clock::now();
  if (m.Data.empty()) co_return;  // the session is made or refreshed, nothing is written

  boost::system::error_code ec;
  s->conn.send(asio::buffer(m.Data), 0, ec);
  // An earlier datagram's port-unreachable report surfaces here once; it is no failure
  // of this write, which is made again.
  if (ec == asio::error::connection_refused) s->conn.send(asio::buffer(m.Data), 0, ec);
  if (wouldWait(ec)) {
    auto [sent, n] =
        co_await s->conn.async_send(asio::buffer(m.Data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = sent;
  }
  if (ec && ec != asio::error::connection_refused) {
    st.failed(fmt::format("udp write error: {}\n", ec.message()));
    st.remove(m.ConnID, s, UDPEndReason::Failed);
    co_return;
  }
  if (!ec) {
    ++s->datagrams.in;
    s->bytes.in += m.Data.size();
    ++st.traffic->udpDatagrams.in;
    st.traffic->udp.in += m.Data.size();
  }
}

asio::awaitable<std::shared_ptr<UDPForwarder::Session>> UDPForwarder::openSession(
    const std::string& connID) {
  State& st = *st_;
  auto endpoint = co_await net::resolveUDP(st.localAddr);
  if (!endpoint) {
    st.failed(fmt::format("udp resolve error: {}\n", endpoint.error()));
    co_return nullptr;
  }
  st.makeRoom();
  udp::socket conn(st.ex);
  boost::system::error_code ec;
  conn.open(endpoint->protocol(), ec);
  if (!ec) conn.connect(*endpoint, ec);
  if (!ec) conn.non_blocking(true, ec);
  if (ec) {
    st.failed(fmt::format("udp dial error: dial udp {}: {}\n", st.localAddr, ec.message()));
    co_return nullptr;
  }
  if (!st.received) {
    st.received = std::make_unique<net::DatagramBatch>(kDatagramsPerCall, kMaxDatagram);
  }
  auto s = std::make_shared<Session>(std::move(conn), st.ex);
  s->lastSeen = s->opened = Clock::now();
  st.sessions.emplace(connID, s);
  if (st.events) st.events->udpOpened(connID);
  st.readersPeak = std::max(st.readersPeak, ++st.readers);
  spawnTask(st.ex, readResponses(st_, connID, s));
  watchIdle(st_, connID, s);
  co_return s;
}

void UDPForwarder::watchIdle(const std::shared_ptr<State>& st, const std::string& connID,
                             const std::shared_ptr<Session>& s) {
  // Armed once per idle period rather than moved by every datagram: when it fires early
  // (traffic since), it is armed again from the last datagram.
  s->idle.expires_at(s->lastSeen + st->idleTimeout);
  s->idle.async_wait([weakState = std::weak_ptr<State>(st), weakSession = std::weak_ptr(s),
                      connID](boost::system::error_code ec) {
    auto st = weakState.lock();
    auto s = weakSession.lock();
    if (ec || !st || !s || !st->current(connID, s)) return;
    if (Clock::now() - s->lastSeen < st->idleTimeout) {
      watchIdle(st, connID, s);
    } else {
      st->remove(connID, s, UDPEndReason::Idle);  // its reader wakes, finds itself stale and ends
    }
  });
}

asio::awaitable<void> UDPForwarder::readResponses(std::shared_ptr<State> st, std::string connID,
                                                  std::shared_ptr<Session> s) {
  for (bool live = true; live;) {
    auto [waited] =
        co_await s->conn.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!st->current(connID, s)) break;
    if (waited) break;
    // Every datagram waiting now (taken a burst per system call), each copied once into
    // its own message.
    std::vector<protocol::Message> batch;
    while (live && batch.size() < kDatagramsPerTurn) {
      boost::system::error_code ec;
      net::DatagramBatch& got = *st->received;
      const std::size_t n = got.receive(s->conn, ec);
      if (wouldWait(ec)) break;
      // A port-unreachable report (nothing listens locally) is no datagram and no failure.
      if (ec == asio::error::connection_refused || ec == asio::error::interrupted) continue;
      if (ec) {
        live = false;
        break;
      }
      s->lastSeen = Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        // A datagram longer than the bound (possible over IPv6) cannot travel whole: it is
        // dropped, and the session lives on.
        if (got.tooLong(i)) continue;
        const std::string_view d = got.data(i);
        ++s->datagrams.out;
        s->bytes.out += d.size();
        ++st->traffic->udpDatagrams.out;
        st->traffic->udp.out += d.size();
        protocol::Message& out = batch.emplace_back();
        out.Type = protocol::msg::kUDPData;
        out.ConnID = connID;
        out.Data.assign(d);
      }
      if (got.drained()) break;
    }
    if (batch.empty()) continue;
    // Handed over together, so that the control connection writes them in one go; the last
    // one is awaited, and the control connection writes in call order, so the reader reads
    // on only once all of them are out (or dropped with a lost connection).
    auto landing = std::make_shared<Landing>(st->ex);
    {
      protocol::ControlConnection::Burst together;
      for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
        spawnTask(st->ex, st->send(std::move(batch[i])));
      }
      spawnTask(st->ex, sendThenLand(st->send, std::move(batch.back()), landing));
    }
    while (!landing->done) {
      (void)co_await landing->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!st->current(connID, s)) live = false;
  }
  // Still in the table only when its own socket failed.
  st->remove(connID, s, UDPEndReason::Failed);
  st->readerEnded(st);
}

asio::awaitable<void> UDPForwarder::close() {
  auto st = st_;
  st->closed = true;
  for (auto& [id, s] : st->sessions) {
    st->ended(id, *s, UDPEndReason::Closed);
    s->close();
  }
  st->sessions.clear();
  while (st->readers > 0) {
    co_await st->readersDone.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  st->memoryDue.cancel();
  if (st->readersPeak >= kReturnMemoryAfter) st->returnMemory();
}

}  // namespace portwick::tunnel
