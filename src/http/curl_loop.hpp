#pragma once

// The bridge between curl and the io_context, inside the HTTP client: curl's sockets are
// opened as the io_context's own and waited on by its reactor, curl's one deadline is a
// steady_timer, and curl is told of each readiness and timeout as it comes. So transfers
// progress on the executor's thread and nothing ever blocks it. What a transfer is, and
// what becomes of its bytes, is the subclass's business (client.cpp): it adds and removes
// easy handles and hears of each one's end through transferDone.
//
// Everything runs on the executor's thread. The subclass is owned by a shared_ptr: pending
// waits hold weak references and are dropped once it is gone.

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <unordered_map>

namespace portwick::http {

class CurlLoop : public std::enable_shared_from_this<CurlLoop> {
 public:
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

 protected:
  // `maxIdleConnections` bounds the pool of kept-alive connections.
  CurlLoop(boost::asio::any_io_executor ex, long maxIdleConnections);
  virtual ~CurlLoop();

  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Lets curl open and close `easy`'s connections through the loop; before add().
  void adoptSockets(CURL* easy);
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);
  // Closes the pooled connections and every socket the loop watches. After the subclass
  // has removed its transfers; the destructor does it when the subclass did not.
  void shutdown();

  // `easy` has ended with `code` (curl has not let go of it yet: call remove()).
  virtual void transferDone(CURL* easy, CURLcode code) = 0;

 private:
  struct Watch;
  using Clock = boost::asio::steady_timer::clock_type;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int closeSocket(void* self, curl_socket_t fd);

  void arm(const std::shared_ptr<Watch>& w);
  void onReady(const std::shared_ptr<Watch>& w, bool forWrite, boost::system::error_code ec);
  void action(curl_socket_t fd, int events);
  void armTimer();
  void onTimeout();
  void drainDone();

  boost::asio::any_io_executor ex_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> due_;       // when curl wants to hear of its timeouts
  std::optional<Clock::time_point> armedFor_;  // what the timer's pending wait is set for
  bool runSoon_ = false;                       // a post for a deadline already due is queued
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace portwick::http
