#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "protocol/message.hpp"
#include "tunnel/events.hpp"
#include "tunnel/send.hpp"
#include "tunnel/status_output.hpp"
#include "tunnel/visitor_access.hpp"

namespace portwick::tunnel {

// The largest datagram carried either way.
inline constexpr std::size_t kMaxDatagram = 65507;

// Carries a UDP tunnel's datagrams between one control connection and local UDP sockets:
// one socket per remote peer (conn_id), so the local service sees each peer at a port of
// its own. A socket that carries nothing either way for the idle time is closed, and at
// most `maxSessions` are open: a new peer beyond that closes the socket of the peer silent
// for longest. Lives as long as its control connection; everything runs on one executor.
class UDPForwarder {
 public:
  // `localAddr` is resolved anew for every new peer; `send` takes the datagrams that the
  // local service sends back; `out` takes the error lines. Datagrams count in `traffic` (its
  // own when none); `events` (when set) hears of each peer and failure. A new peer that
  // `access` (when set) turns away by its address gets no socket, its datagrams dropped.
  UDPForwarder(boost::asio::any_io_executor ex, std::string localAddr, SendFunc send,
               std::chrono::milliseconds idle, std::size_t maxSessions, StatusOutput& out,
               std::shared_ptr<Traffic> traffic = nullptr,
               std::shared_ptr<EventObserver> events = nullptr,
               std::shared_ptr<VisitorAccess> access = nullptr);
  // Closes the sockets that are still open (Close does that and more).
  ~UDPForwarder();
  UDPForwarder(const UDPForwarder&) = delete;
  UDPForwarder& operator=(const UDPForwarder&) = delete;

  // Writes one udp_data datagram to its peer's socket, opening the socket first for a new
  // peer. Ignores a message without conn_id, with data longer than kMaxDatagram, or after
  // Close. Failures are printed ("udp resolve error", "udp dial error", "udp write error")
  // and drop the datagram.
  boost::asio::awaitable<void> handleData(protocol::Message m);

  // Closes every socket for good (each peer's end reported as Closed) and returns once
  // every reader task has ended.
  boost::asio::awaitable<void> close();

  // Peers with a live socket, and reader tasks still running.
  std::size_t sessionCount() const;
  std::size_t readerCount() const;

 private:
  struct Session;
  struct State;

  // Opens the socket of a new peer and starts its reader; null when that failed.
  boost::asio::awaitable<std::shared_ptr<Session>> openSession(const std::string& connID);
  static boost::asio::awaitable<void> readResponses(std::shared_ptr<State> st, std::string connID,
                                                    std::shared_ptr<Session> s);
  static void watchIdle(const std::shared_ptr<State>& st, const std::string& connID,
                        const std::shared_ptr<Session>& s);

  std::shared_ptr<State> st_;
};

}  // namespace portwick::tunnel
