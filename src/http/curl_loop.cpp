#include "http/curl_loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace portwick::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether `fd` is ready in `direction` now. The io_context's reactor reports changes of
// readiness, while curl expects to hear of a socket that is ready already (for example
// one that it has not written full): asking first keeps the two in step.
bool readyNow(curl_socket_t fd, bool forWrite) {
#ifdef _WIN32
  WSAPOLLFD p{fd, static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  if (WSAPoll(&p, 1, 0) <= 0) return false;
  return (p.revents & (forWrite ? POLLWRNORM : POLLRDNORM)) != 0 ||
         (p.revents & (POLLERR | POLLHUP)) != 0;
#else
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (forWrite ? POLLOUT : POLLIN)) != 0 || (p.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

}  // namespace

// A socket that curl waits on, with the waits in progress for it.
struct CurlLoop::Watch {
  explicit Watch(curl_socket_t fd, asio::ip::tcp::socket s) : fd(fd), own(std::move(s)) {}
#ifndef _WIN32
  // A descriptor that curl opened by itself (its resolver's wake-up pair): watched through
  // a duplicate, so that its closing never leaves a stale registration behind.
  Watch(curl_socket_t fd, asio::posix::stream_descriptor d) : fd(fd), foreign(std::move(d)) {}
#endif

  template <class Handler>
  void wait(bool forWrite, Handler&& h) {
#ifndef _WIN32
    if (foreign) {
      foreign->async_wait(forWrite ? asio::posix::stream_descriptor::wait_write
                                   : asio::posix::stream_descriptor::wait_read,
                          std::forward<Handler>(h));
      return;
    }
#endif
    own->async_wait(forWrite ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                    std::forward<Handler>(h));
  }
  void cancel() {
    error_code ec;
    if (own) own->cancel(ec);
#ifndef _WIN32
    if (foreign) foreign->cancel(ec);
#endif
  }
  void close() {
    closed = true;
    error_code ec;
    if (own) own->close(ec);
#ifndef _WIN32
    if (foreign) foreign->close(ec);
#endif
  }

  curl_socket_t fd;
  std::optional<asio::ip::tcp::socket> own;
#ifndef _WIN32
  std::optional<asio::posix::stream_descriptor> foreign;
#endif
  int what = 0;                      // CURL_POLL_* that curl wants
  bool waiting[2] = {false, false};  // read, write
  bool closed = false;
};

CurlLoop::CurlLoop(asio::any_io_executor ex, long maxIdleConnections)
    : ex_(std::move(ex)), timer_(ex_) {
  initCurlOnce();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxIdleConnections);
}

CurlLoop::~CurlLoop() { shutdown(); }

void CurlLoop::shutdown() {
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);  // closes the pooled connections through closeSocket
    multi_ = nullptr;
  }
  for (auto& [fd, w] : watches_) w->close();
  watches_.clear();
}

void CurlLoop::adoptSockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::closeSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

CURLMcode CurlLoop::add(CURL* easy) { return curl_multi_add_handle(multi_, easy); }

void CurlLoop::remove(CURL* easy) { curl_multi_remove_handle(multi_, easy); }

curl_socket_t CurlLoop::openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  auto* impl = static_cast<CurlLoop*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || addr->socktype != SOCK_STREAM ||
      (addr->family != AF_INET && addr->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  asio::ip::tcp::socket s(impl->ex_);
  error_code ec;
  s.open(addr->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  if (ec) return CURL_SOCKET_BAD;
  const curl_socket_t fd = s.native_handle();
  if (auto old = impl->watches_.find(fd); old != impl->watches_.end()) {
    old->second->close();  // a stale foreign entry whose descriptor curl closed unannounced
  }
  impl->watches_[fd] = std::make_shared<Watch>(fd, std::move(s));
  return fd;
}

int CurlLoop::closeSocket(void* self, curl_socket_t fd) {
  auto* impl = static_cast<CurlLoop*>(self);
  auto it = impl->watches_.find(fd);
  if (it == impl->watches_.end() || !it->second->own) {
#ifdef _WIN32
    return closesocket(fd);
#else
    return ::close(fd);
#endif
  }
  it->second->close();
  impl->watches_.erase(it);
  return 0;
}

int CurlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* impl = static_cast<CurlLoop*>(self);
  auto it = impl->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == impl->watches_.end()) return 0;
    auto& w = it->second;
    w->what = 0;
    if (w->own) {
      w->cancel();
    } else {
      w->close();
      impl->watches_.erase(it);
    }
    return 0;
  }
  if (it == impl->watches_.end()) {
#ifdef _WIN32
    return -1;  // every socket of ours comes through openSocket
#else
    const int copy = ::dup(fd);
    if (copy < 0) return -1;
    asio::posix::stream_descriptor d(impl->ex_);
    error_code ec;
    d.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return -1;
    }
    it = impl->watches_.emplace(fd, std::make_shared<Watch>(fd, std::move(d))).first;
#endif
  }
  it->second->what = what;
  impl->arm(it->second);
  return 0;
}

void CurlLoop::arm(const std::shared_ptr<Watch>& w) {
  for (const bool forWrite : {false, true}) {
    const int flag = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
    if ((w->what & flag) == 0 || w->waiting[forWrite]) continue;
    w->waiting[forWrite] = true;
    std::weak_ptr<CurlLoop> weak = weak_from_this();
    auto ready = [weak, w, forWrite](error_code ec) {
      if (auto self = weak.lock()) self->onReady(w, forWrite, ec);
    };
    if (readyNow(w->fd, forWrite)) {
      asio::post(ex_, [ready = std::move(ready)]() mutable { ready(error_code()); });
    } else {
      w->wait(forWrite, std::move(ready));
    }
  }
}

void CurlLoop::onReady(const std::shared_ptr<Watch>& w, bool forWrite, error_code ec) {
  w->waiting[forWrite] = false;
  if (w->closed) return;
  const int flag = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
  if (ec != asio::error::operation_aborted && (w->what & flag) != 0) {
    action(w->fd, forWrite ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
  }
  if (!w->closed) arm(w);
}

int CurlLoop::onTimer(CURLM*, long ms, void* self) {
  auto* impl = static_cast<CurlLoop*>(self);
  if (ms < 0) {
    // Nothing is due: an armed wait would only keep the io_context busy.
    impl->due_.reset();
    if (impl->armedFor_) {
      impl->armedFor_.reset();
      impl->timer_.cancel();
    }
    return 0;
  }
  impl->due_ = Clock::now() + std::chrono::milliseconds(ms);
  impl->armTimer();
  return 0;
}

// curl moves its deadline with nearly every step of every transfer, mostly later. The
// timer is only re-armed when the deadline comes earlier than the wait already armed (a
// wait that ends early re-arms for the deadline then due), and "now" is a plain post.
void CurlLoop::armTimer() {
  if (!due_) return;
  if (*due_ <= Clock::now()) {
    if (runSoon_) return;
    runSoon_ = true;
    asio::post(ex_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->runSoon_ = false;
        self->onTimeout();
      }
    });
    return;
  }
  if (armedFor_ && *armedFor_ <= *due_) return;
  armedFor_ = *due_;
  timer_.expires_at(*due_);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // re-armed for an earlier deadline, or closed
    if (auto self = weak.lock()) {
      self->armedFor_.reset();
      self->onTimeout();
    }
  });
}

void CurlLoop::onTimeout() {
  if (!due_) return;
  if (*due_ > Clock::now()) {
    armTimer();
    return;
  }
  due_.reset();
  action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlLoop::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  drainDone();
}

void CurlLoop::drainDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    transferDone(msg->easy_handle, msg->data.result);
  }
}

}  // namespace portwick::http
