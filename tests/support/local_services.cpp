/*
 * Runs TCP and UDP services for tests, each with an io_context served by one background thread.
 * Once that thread runs, sockets and the outgoing queue are used there, so calls from a test post
 * their work to it. Results go the other way: handlers store what arrived under mu_ and notify
 * changed_, on which the wait functions sleep. Accept, read and receive handlers each start their
 * successor, which keeps run() going until the destructor closes the sockets.
 */
#include "support/local_services.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace portwick::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

enum After { kNothing = 0, kShutdown = 1, kClose = 2 };

}  // namespace

RefusingPort::RefusingPort()
    : socket_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(socket_.local_endpoint().port()) {}

LocalTCPService::LocalTCPService()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // The accept has to be pending before the thread starts: run() returns at once when the context
  // has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

LocalTCPService::~LocalTCPService() {
  // Closing is posted because the sockets are in use on the service's thread. It cancels their
  // pending operations, and the thread ends once run() has no work left.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : connections_) c->socket_.close(ignored);
  });
  thread_.join();
}

void LocalTCPService::onAccept(std::function<void(Connection&)> f) {
  std::lock_guard lock(mu_);
  onAccept_ = std::move(f);
}

void LocalTCPService::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::shared_ptr<Connection> c(new Connection(*this, std::move(socket)));
    // The hook is copied under the lock but called without it, because it may call send() or
    // close(), which lock mu_ themselves. By then the connection is in connections_, where
    // findSelf looks for it.
    std::function<void(Connection&)> hook;
    {
      std::lock_guard lock(mu_);
      connections_.push_back(c);
      hook = onAccept_;
    }
    changed_.notify_all();
    if (hook) hook(*c);
    c->read(c);
    accept();
  });
}

// Null when too few connections arrive in time: index 2 needs three. The connection refers back to
// the service, so it must not be used after the service is gone.
std::shared_ptr<LocalTCPService::Connection> LocalTCPService::waitAccepted(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return connections_.size() > index; });
  return connections_.size() > index ? connections_[index] : nullptr;
}

std::size_t LocalTCPService::acceptedCount() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

LocalTCPService::Connection::Connection(LocalTCPService& service, tcp::socket socket)
    : service_(service), socket_(std::move(socket)), buf_(64 * 1024) {}

// The handler's copy of self keeps the connection alive while a read is pending. An error,
// including the one caused by closing from this side, sets ended_ and starts no further read.
void LocalTCPService::Connection::read(std::shared_ptr<Connection> self) {
  socket_.async_read_some(asio::buffer(buf_),
                          [this, self](boost::system::error_code ec, std::size_t n) {
                            {
                              std::lock_guard lock(service_.mu_);
                              received_.append(buf_.data(), n);
                              if (ec) ended_ = true;
                            }
                            service_.changed_.notify_all();
                            if (!ec) read(self);
                          });
}

std::string LocalTCPService::Connection::received() {
  std::lock_guard lock(service_.mu_);
  return received_;
}

bool LocalTCPService::Connection::waitReceived(std::size_t size,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_.mu_);
  return service_.changed_.wait_for(lock, timeout, [&] { return received_.size() >= size; });
}

bool LocalTCPService::Connection::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_.mu_);
  return service_.changed_.wait_for(lock, timeout, [&] { return ended_; });
}

bool LocalTCPService::Connection::ended() {
  std::lock_guard lock(service_.mu_);
  return ended_;
}

void LocalTCPService::Connection::enqueue(std::shared_ptr<Connection> self, std::string bytes,
                                          int action) {
  // post() never runs the handler inside this call, so the caller may hold mu_, and outbox_ is
  // touched only on the service's thread.
  asio::post(service_.io_, [this, self, bytes = std::move(bytes), action]() mutable {
    outbox_.emplace_back(std::move(bytes), action);
    flush(self);
  });
}

// Starts one write at a time; its handler calls flush again for the next. After send("ab") and
// close(), the entries are ("ab", 0) and ("", 2): the second waits until the write of "ab" has
// finished, and its own empty write then leads to the close.
void LocalTCPService::Connection::flush(std::shared_ptr<Connection> self) {
  if (writing_ || outbox_.empty()) return;
  writing_ = true;
  // Shared with the handler because the buffer only points at the string, which must live until
  // the write completes.
  auto item = std::make_shared<std::pair<std::string, int>>(std::move(outbox_.front()));
  outbox_.erase(outbox_.begin());
  asio::async_write(socket_, asio::buffer(item->first),
                    [this, self, item](boost::system::error_code, std::size_t) {
                      writing_ = false;
                      boost::system::error_code ignored;
                      if (item->second == kShutdown) {
                        socket_.shutdown(tcp::socket::shutdown_send, ignored);
                      }
                      if (item->second == kClose) socket_.close(ignored);
                      flush(self);
                    });
}

// The service keeps every connection until it ends, so `self` can be found by address.
static std::shared_ptr<LocalTCPService::Connection> findSelf(
    std::vector<std::shared_ptr<LocalTCPService::Connection>>& all,
    LocalTCPService::Connection* me) {
  for (auto& c : all) {
    if (c.get() == me) return c;
  }
  return nullptr;
}

void LocalTCPService::Connection::send(std::string bytes) {
  std::lock_guard lock(service_.mu_);
  enqueue(findSelf(service_.connections_, this), std::move(bytes), kNothing);
}

void LocalTCPService::Connection::shutdownSend() {
  std::lock_guard lock(service_.mu_);
  enqueue(findSelf(service_.connections_, this), {}, kShutdown);
}

void LocalTCPService::Connection::close() {
  std::lock_guard lock(service_.mu_);
  enqueue(findSelf(service_.connections_, this), {}, kClose);
}

// buf_ is larger than the biggest UDP payload over IPv4 (65507 bytes), so such a datagram is not
// cut.
LocalUDPService::LocalUDPService(bool echo, const char* host)
    : socket_(io_, udp::endpoint(asio::ip::make_address(host), 0)),
      host_(host),
      echo_(echo),
      buf_(70000) {
  port_ = socket_.local_endpoint().port();
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

LocalUDPService::~LocalUDPService() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    socket_.close(ignored);
  });
  thread_.join();
}

std::string LocalUDPService::address() const {
  // Brackets set the colons of an IPv6 host off from the port: ::1 with port 5000 gives
  // [::1]:5000.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

// One receive is pending at a time, so the handler must be done with buf_ and from_ before it
// starts the next. Errors other than those of a closed socket record nothing, and receiving goes
// on.
void LocalUDPService::receive() {
  socket_.async_receive_from(
      asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        if (!ec) {
          // The echo is attempted before the datagram is recorded, so it precedes the wake-up of a
          // test in waitDatagram.
          if (echo_) {
            boost::system::error_code ignored;
            socket_.send_to(asio::buffer(buf_.data(), n), from_, 0, ignored);
          }
          {
            std::lock_guard lock(mu_);
            datagrams_.push_back({from_, std::string(buf_.data(), n)});
          }
          changed_.notify_all();
        }
        receive();
      });
}

std::optional<LocalUDPService::Datagram> LocalUDPService::waitDatagram(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return datagrams_.size() > index; });
  if (datagrams_.size() > index) return datagrams_[index];
  return std::nullopt;
}

std::size_t LocalUDPService::datagramCount() {
  std::lock_guard lock(mu_);
  return datagrams_.size();
}

void LocalUDPService::sendTo(const udp::endpoint& to, std::string bytes) {
  asio::post(io_, [this, to, bytes = std::move(bytes)] {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(bytes), to, 0, ignored);
  });
}

}  // namespace portwick::test
