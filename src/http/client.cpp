#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "common/text.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"
#include "http/limit_text.hpp"
#include "http/status_text.hpp"

namespace portwick::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Completion = asio::any_completion_handler<void(Result<Response>)>;
using Clock = asio::steady_timer::clock_type;

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool listHas(std::string_view commaList, std::string_view item) {
  while (!commaList.empty()) {
    const auto comma = commaList.find(',');
    const auto part = trimSpace(commaList.substr(0, comma));
    if (equalsIgnoreCase(part, item)) return true;
    if (comma == std::string_view::npos) break;
    commaList.remove_prefix(comma + 1);
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (equalsIgnoreCase(host, "localhost")) return true;
  error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The hosts that never go through a proxy: loopback ones, and the user's no_proxy list.
std::string noProxyList() {
  const char* user = envValue("no_proxy");
  if (user == nullptr) user = envValue("NO_PROXY");
  if (user != nullptr && std::string_view(user) == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (user != nullptr) list += std::string(",") + user;
  return list;
}

// Every failure of a request reads `METHOD "url": cause`, the cause kept as the inner error.
Error requestError(std::string_view method, std::string_view url, std::string cause) {
  std::string text = fmt::format("{} {}: {}", method, quote(url), cause);
  return Error(std::move(text), Error(std::move(cause)));
}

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

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Response::statusText() const { return http::statusText(status, reason); }

bool isBodyTooLarge(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause()) {
    if (p->text().starts_with(kBodyTooLarge)) return true;
  }
  return false;
}

Result<URLParts> parseURL(std::string_view text) {
  // The parser reads a C string: a NUL would silently cut the URL short.
  if (text.find('\0') != std::string_view::npos) return fail("invalid URL: a NUL byte");
  CURLU* url = curl_url();
  const CURLUcode rc =
      curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), CURLU_PATH_AS_IS);
  URLParts parts;
  if (rc == CURLUE_OK) {
    auto take = [url](CURLUPart part, std::string& out) {
      char* v = nullptr;
      if (curl_url_get(url, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
      curl_free(v);
    };
    take(CURLUPART_SCHEME, parts.scheme);
    take(CURLUPART_HOST, parts.host);
    take(CURLUPART_PORT, parts.port);
    take(CURLUPART_PATH, parts.target);
    char* query = nullptr;
    if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      parts.target += '?';
      parts.target += query;
    }
    curl_free(query);
    parts.scheme = lowerAscii(parts.scheme);
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  return parts;
}

// A socket that curl waits on, with the waits in progress for it.
struct Watch {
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

// One request from start to completion.
struct Transfer {
  ~Transfer() {
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  std::uint64_t id = 0;
  Request req;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;

  bool inHead = false;       // between a status line and the blank line after it
  bool headDone = false;     // a whole head has arrived (the final one once a body arrives)
  bool bodyStarted = false;  // the body's form is decided (gzip, reserved room)
  bool chunked = false;
  bool askedGzip = false;             // we sent Accept-Encoding: gzip
  std::optional<GzipDecoder> gunzip;  // made when the body turns out to be gzip
  std::size_t bodyBytes = 0;
  std::optional<Error> abortError;  // why the body was refused
  bool stopAtBound = false;         // stopped on purpose at the bound (truncateBody)
  bool cancelled = false;

  // Optional because any_completion_handler's move assignment is broken in Boost 1.81:
  // it is only ever move-constructed.
  std::optional<Completion> handler;
  asio::cancellation_slot slot;
};

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor ex, ClientOptions options)
      : ex_(std::move(ex)), options_(options), timer_(ex_) {
    initCurlOnce();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.maxIdleConnections);
  }

  ~Impl() {
    // Abandon what is pending: the awaiting coroutines are destroyed with their handlers.
    for (auto& [id, t] : transfers_) {
      t->slot.clear();
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
    }
    transfers_.clear();
    curl_multi_cleanup(multi_);  // closes the pooled connections through closeSocket
    for (CURL* e : idleEasy_) curl_easy_cleanup(e);
    for (auto& [fd, w] : watches_) w->close();
    watches_.clear();
  }

  std::size_t pending() const { return transfers_.size(); }

  // Validates and starts `req`; `handler` gets the outcome, always through the executor.
  void begin(Request req, Completion handler);

 private:
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int closeSocket(void* self, curl_socket_t fd);
  static size_t onHeader(char* data, size_t size, size_t n, void* transfer);
  static size_t onBody(char* data, size_t size, size_t n, void* transfer);

  Result<std::unique_ptr<Transfer>> prepare(Request req);
  void start(std::unique_ptr<Transfer> t, Completion handler);
  void arm(const std::shared_ptr<Watch>& w);
  void onReady(const std::shared_ptr<Watch>& w, bool forWrite, error_code ec);
  void action(curl_socket_t fd, int events);
  void armTimer();
  void onTimeout();
  void drainDone();
  void finish(Transfer* t, CURLcode code);
  void cancel(std::uint64_t id);
  Result<Response> outcome(Transfer& t, CURLcode code);
  Result<Response> completedResponse(Transfer& t, CURLcode code);
  Response responseSoFar(Transfer& t);
  Error exchangeError(Transfer& t, std::string cause);

  asio::any_io_executor ex_;
  ClientOptions options_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> due_;       // when curl wants to hear of its timeouts
  std::optional<Clock::time_point> armedFor_;  // what the timer's pending wait is set for
  bool runSoon_ = false;                       // a post for a deadline already due is queued
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> idleEasy_;
  std::uint64_t nextId_ = 1;
};

// --- sockets and timer -------------------------------------------------------------------

curl_socket_t Client::Impl::openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  auto* impl = static_cast<Impl*>(self);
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

int Client::Impl::closeSocket(void* self, curl_socket_t fd) {
  auto* impl = static_cast<Impl*>(self);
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

int Client::Impl::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* impl = static_cast<Impl*>(self);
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

void Client::Impl::arm(const std::shared_ptr<Watch>& w) {
  for (const bool forWrite : {false, true}) {
    const int flag = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
    if ((w->what & flag) == 0 || w->waiting[forWrite]) continue;
    w->waiting[forWrite] = true;
    std::weak_ptr<Impl> weak = weak_from_this();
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

void Client::Impl::onReady(const std::shared_ptr<Watch>& w, bool forWrite, error_code ec) {
  w->waiting[forWrite] = false;
  if (w->closed) return;
  const int flag = forWrite ? CURL_POLL_OUT : CURL_POLL_IN;
  if (ec != asio::error::operation_aborted && (w->what & flag) != 0) {
    action(w->fd, forWrite ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
  }
  if (!w->closed) arm(w);
}

int Client::Impl::onTimer(CURLM*, long ms, void* self) {
  auto* impl = static_cast<Impl*>(self);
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
void Client::Impl::armTimer() {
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

void Client::Impl::onTimeout() {
  if (!due_) return;
  if (*due_ > Clock::now()) {
    armTimer();
    return;
  }
  due_.reset();
  action(CURL_SOCKET_TIMEOUT, 0);
}

void Client::Impl::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  drainDone();
}

void Client::Impl::drainDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    const CURLcode code = msg->data.result;
    if (t != nullptr) finish(t, code);
  }
}

// --- request set-up ----------------------------------------------------------------------

Result<std::unique_ptr<Transfer>> Client::Impl::prepare(Request req) {
  auto refuse = [&req](std::string cause) {
    return fail(requestError(req.method, req.url, std::move(cause)));
  };
  if (!isToken(req.method)) return refuse(fmt::format("invalid method {}", quote(req.method)));

  auto url = parseURL(req.url);
  if (!url) return refuse(url.error().text());
  const std::string& schemeText = url->scheme;
  const bool loopback = isLoopbackHost(url->host);
  if (!listHas(req.allowedSchemes, schemeText)) {
    return refuse(fmt::format("unsupported protocol scheme {}", quote(schemeText)));
  }
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) return refuse(fmt::format("invalid header field name {}", quote(h.name)));
    if (!isValidFieldValue(h.value)) {
      return refuse(fmt::format("invalid header field value for {}", quote(h.name)));
    }
  }

  auto t = std::make_unique<Transfer>();
  t->id = nextId_++;
  t->req = std::move(req);
  const Request& r = t->req;

  if (!idleEasy_.empty()) {
    t->easy = idleEasy_.back();
    idleEasy_.pop_back();
    curl_easy_reset(t->easy);
  } else {
    t->easy = curl_easy_init();
  }
  if (t->easy == nullptr) return fail("http client: cannot make a request handle");
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, options_.receiveBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, options_.sendBufferSize);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, r.allowedSchemes.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r.allowedSchemes.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (loopback) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
  }
#ifndef _WIN32
  if (const char* file = envValue("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = envValue("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
#endif

  const bool head = r.method == "HEAD";
  const bool sendsBody =
      !head && (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  bool hasAcceptEncoding = false;
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& h : r.headers) {
    if (equalsIgnoreCase(h.name, "Content-Length") ||
        equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    hasAccept |= equalsIgnoreCase(h.name, "Accept");
    hasExpect |= equalsIgnoreCase(h.name, "Expect");
    hasContentType |= equalsIgnoreCase(h.name, "Content-Type");
    hasAcceptEncoding |= equalsIgnoreCase(h.name, "Accept-Encoding");
    const std::string_view value = trimSpace(h.value);
    // "Name;" is how curl is told to send a field with an empty value.
    add(value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, value));
  }
  // "Name:" removes a field that curl would add by itself.
  if (!hasAccept) add("Accept:");
  if (!hasExpect) add("Expect:");
  if (sendsBody && !hasContentType) add("Content-Type:");
  if (r.acceptGzip && !hasAcceptEncoding && !head) {
    add("Accept-Encoding: gzip");
    t->askedGzip = true;
  }
  t->headerList = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return t;
}

void Client::Impl::begin(Request req, Completion handler) {
  auto prepared = prepare(std::move(req));
  if (!prepared) {
    asio::post(
        ex_, asio::append(std::move(handler), Result<Response>(fail(std::move(prepared).error()))));
    return;
  }
  start(std::move(*prepared), std::move(handler));
}

void Client::Impl::start(std::unique_ptr<Transfer> t, Completion handler) {
  t->handler.emplace(std::move(handler));
  t->slot = asio::get_associated_cancellation_slot(*t->handler);
  if (t->slot.is_connected()) {
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t id = t->id;
    asio::any_io_executor ex = ex_;
    t->slot.assign([weak, id, ex](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      asio::post(ex, [weak, id] {
        if (auto self = weak.lock()) self->cancel(id);
      });
    });
  }
  Transfer* raw = t.get();
  transfers_.emplace(raw->id, std::move(t));
  if (const CURLMcode rc = curl_multi_add_handle(multi_, raw->easy); rc != CURLM_OK) {
    Error why = exchangeError(*raw, curl_multi_strerror(rc));
    auto node = transfers_.extract(raw->id);
    node.mapped()->slot.clear();
    asio::post(ex_, asio::append(std::move(*node.mapped()->handler), Result<Response>(fail(why))));
    curl_easy_cleanup(raw->easy);
  }
}

void Client::Impl::cancel(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = *it->second;
  t.abortError = Error("request cancelled");
  t.cancelled = true;
  curl_multi_remove_handle(multi_, t.easy);
  finish(&t, CURLE_ABORTED_BY_CALLBACK);
}

void Client::Impl::finish(Transfer* t, CURLcode code) {
  curl_multi_remove_handle(multi_, t->easy);
  Result<Response> result = outcome(*t, code);
  auto node = transfers_.extract(t->id);
  std::unique_ptr<Transfer> owned = std::move(node.mapped());
  owned->slot.clear();
  Completion handler(std::move(*owned->handler));
  constexpr std::size_t kIdleHandles = 8;
  if (idleEasy_.size() < kIdleHandles) {
    idleEasy_.push_back(owned->easy);
  } else {
    curl_easy_cleanup(owned->easy);
  }
  owned.reset();
  asio::post(ex_, asio::append(std::move(handler), std::move(result)));
}

// --- response ----------------------------------------------------------------------------

size_t Client::Impl::onHeader(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  const size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new response: an interim one, a redirect followed, or the final one.
    t.resp.headers.clear();
    t.resp.reason.clear();
    t.inHead = true;
    t.headDone = false;
    t.chunked = false;
    const auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      const auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos)
        t.resp.reason = std::string(trimSpace(rest.substr(sp2 + 1)));
    }
    return total;
  }
  if (!t.inHead) return total;  // trailer fields after a chunked body
  if (line.empty()) {
    t.inHead = false;
    t.headDone = true;
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.resp.headers.empty()) {
    // An obsolete folded line continues the previous field.
    std::string& v = t.resp.headers.back().value;
    v += ' ';
    v += trimSpace(line);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  Header h{std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))};
  if (equalsIgnoreCase(h.name, "Transfer-Encoding") && listHas(h.value, "chunked")) {
    t.chunked = true;
  }
  t.resp.headers.push_back(std::move(h));
  return total;
}

size_t Client::Impl::onBody(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  const size_t total = size * n;
  const Request& r = t.req;

  if (!t.bodyStarted) {
    t.bodyStarted = true;
    if (r.onResponseHead) {
      Response head;
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      head.status = static_cast<int>(status);
      head.reason = t.resp.reason.empty() ? std::string(reasonPhrase(head.status)) : t.resp.reason;
      head.headers = t.resp.headers;
      if (auto ok = r.onResponseHead(head); !ok) {
        t.abortError = std::move(ok).error();
        return 0;
      }
    }
    const std::string* encoding = t.resp.header("Content-Encoding");
    if (t.askedGzip && encoding != nullptr && equalsIgnoreCase(*encoding, "gzip")) {
      t.gunzip.emplace();
    }
    const std::string* length = t.resp.header("Content-Length");
    if (length != nullptr && !t.gunzip && !t.chunked) {
      const unsigned long long declared = std::strtoull(length->c_str(), nullptr, 10);
      if (declared > r.maxBodyBytes && !r.truncateBody) {
        // Refused at once rather than after reading up to the bound.
        t.abortError = Error(bodyTooLargeText(r.maxBodyBytes));
        return 0;
      }
      if (!r.sink && declared > 0 && declared <= r.maxBodyBytes) {
        // Room for the whole body at once, so that a large one is not grown step by step.
        t.resp.body.reserve(static_cast<std::size_t>(declared));
      }
    }
  }

  auto deliver = [&t, &r](std::string_view piece) -> Result<void> {
    if (t.stopAtBound) return {};
    if (piece.size() > r.maxBodyBytes - t.bodyBytes) {
      if (!r.truncateBody) {
        return fail(bodyTooLargeText(r.maxBodyBytes));
      }
      piece = piece.substr(0, r.maxBodyBytes - t.bodyBytes);
      t.stopAtBound = true;
      t.resp.truncated = true;
    }
    t.bodyBytes += piece.size();
    if (piece.empty()) return {};
    if (r.sink) return r.sink(piece);
    t.resp.body.append(piece);
    return {};
  };

  Result<void> ok = t.gunzip ? t.gunzip->write(std::string_view(data, total), deliver)
                             : deliver(std::string_view(data, total));
  if (!ok) {
    t.abortError = std::move(ok).error();
    return 0;
  }
  return t.stopAtBound ? 0 : total;
}

Error Client::Impl::exchangeError(Transfer& t, std::string cause) {
  return requestError(t.req.method, t.req.url, std::move(cause));
}

namespace {

// Whether the head that arrived last is the final response's: not an interim one, and not
// a redirect that is being followed.
bool finalHeadArrived(const Transfer& t) {
  if (!t.headDone) return false;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return false;
  const bool followed =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return !(followed && t.req.maxRedirects > 0 && t.resp.header("Location") != nullptr);
}

}  // namespace

Result<Response> Client::Impl::outcome(Transfer& t, CURLcode code) {
  Result<Response> resp = completedResponse(t, code);
  if (resp || !t.req.keepBodyOnError || t.cancelled || !finalHeadArrived(t)) return resp;
  Error why = std::move(resp).error();
  resp = responseSoFar(t);
  resp->bodyError = std::move(why);
  return resp;
}

Result<Response> Client::Impl::completedResponse(Transfer& t, CURLcode code) {
  if (t.abortError && !(code == CURLE_OK && t.stopAtBound)) {
    return fail(exchangeError(t, t.abortError->text()));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopAtBound)) {
    std::string cause;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        cause = timeLimitText(t.req.timeout, t.bodyStarted || t.headDone);
        break;
      case CURLE_COULDNT_CONNECT: {
        long osErrno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
        cause = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
        if (osErrno != 0) {
          // The system's text: strerror on POSIX, the Winsock message on Windows.
          cause += fmt::format(
              " ({})",
              error_code(static_cast<int>(osErrno), boost::system::system_category()).message());
        }
        break;
      }
      case CURLE_TOO_MANY_REDIRECTS:
        cause = fmt::format("stopped after {} redirects", t.req.maxRedirects);
        break;
      case CURLE_UNSUPPORTED_PROTOCOL: {
        long redirects = 0;
        char* target = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &target);
        if (redirects > 0 && target != nullptr) {
          cause = fmt::format("redirect to {} refused: scheme not allowed", quote(target));
          break;
        }
        [[fallthrough]];
      }
      default:
        cause = t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code);
    }
    return fail(exchangeError(t, std::move(cause)));
  }
  if (t.gunzip && t.bodyStarted && !t.stopAtBound) {
    if (auto done = t.gunzip->finish(); !done) return fail(exchangeError(t, done.error().text()));
  }
  return responseSoFar(t);
}

Response Client::Impl::responseSoFar(Transfer& t) {
  Response resp = std::move(t.resp);
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  if (resp.reason.empty()) resp.reason = std::string(reasonPhrase(resp.status));

  const std::string* encoding = resp.header("Content-Encoding");
  const bool decoded = t.askedGzip && encoding != nullptr && equalsIgnoreCase(*encoding, "gzip");
  std::erase_if(resp.headers, [&](const Header& h) {
    if (equalsIgnoreCase(h.name, "Transfer-Encoding")) return true;
    if (t.chunked &&
        (equalsIgnoreCase(h.name, "Content-Length") || equalsIgnoreCase(h.name, "Trailer"))) {
      return true;
    }
    return decoded && (equalsIgnoreCase(h.name, "Content-Encoding") ||
                       equalsIgnoreCase(h.name, "Content-Length"));
  });
  return resp;
}

// --- Client ------------------------------------------------------------------------------

Client::Client(asio::any_io_executor ex, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), options)) {}

Client::~Client() = default;

std::size_t Client::pending() const { return impl_->pending(); }

asio::awaitable<Result<Response>> Client::send(Request request) {
  // A plain function rather than a coroutine: the request travels inside the awaitable
  // that async_initiate makes, and starts when the caller awaits it.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Response>)>(
      // Weak: the suspended awaitable keeps this function object until the request ends,
      // and the request's handler lives inside the Impl.
      [weak = std::weak_ptr<Impl>(impl_)](auto handler, Request r) {
        if (auto impl = weak.lock()) {
          impl->begin(std::move(r), Completion(std::move(handler)));
          return;
        }
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, asio::append(std::move(handler),
                                    Result<Response>(fail(requestError(
                                        r.method, r.url, "the HTTP client has been closed")))));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace portwick::http
