// The transfers of the HTTP client: a request checked and set up as a curl easy handle;
// its response heads and body as curl hands them over (interim heads, redirects, the body
// bound, gzip); the outcome delivered through the executor, or the request abandoned on
// cancellation. Moving the bytes (sockets, readiness, the deadline) is curl_loop's.
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/text.hpp"
#include "http/curl_loop.hpp"
#include "http/fields.hpp"
#include "http/gzip.hpp"
#include "http/limit_text.hpp"
#include "http/status_text.hpp"
#include "http/url.hpp"

namespace portwick::http {

namespace asio = boost::asio;
using boost::system::error_code;
using Completion = asio::any_completion_handler<void(Result<Response>)>;

namespace {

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

// Every failure of a request reads `METHOD "url": cause`, the cause's text and kind kept as
// the one inner error.
Error requestError(std::string_view method, std::string_view url, const Error& cause) {
  std::string text = fmt::format("{} {}: {}", method, quote(url), cause.text());
  return Error(std::move(text), Error(cause.text(), cause.kind()));
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Response::statusText() const { return http::statusText(status, reason); }

bool isBodyTooLarge(const Error& e) { return e.kind() == Error::Kind::TooLarge; }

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

class Client::Impl : public CurlLoop {
 public:
  Impl(asio::any_io_executor ex, ClientOptions options)
      : CurlLoop(std::move(ex), options.maxIdleConnections), options_(options) {}

  ~Impl() override {
    // Abandon what is pending: the awaiting coroutines are destroyed with their handlers.
    for (auto& [id, t] : transfers_) {
      t->slot.clear();
      remove(t->easy);
      curl_easy_cleanup(t->easy);
    }
    transfers_.clear();
    shutdown();
    for (CURL* e : idleEasy_) curl_easy_cleanup(e);
  }

  std::size_t pending() const { return transfers_.size(); }

  // Validates and starts `req`; `handler` gets the outcome, always through the executor.
  void begin(Request req, Completion handler);

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* transfer);
  static size_t onBody(char* data, size_t size, size_t n, void* transfer);

  void transferDone(CURL* easy, CURLcode code) override;
  Result<std::unique_ptr<Transfer>> prepare(Request req);
  void setOptions(Transfer& t, bool loopback);
  void start(std::unique_ptr<Transfer> t, Completion handler);
  void finish(Transfer* t, CURLcode code);
  void cancel(std::uint64_t id);
  Result<Response> outcome(Transfer& t, CURLcode code);
  Result<Response> completedResponse(Transfer& t, CURLcode code);
  Response responseSoFar(Transfer& t);
  Error exchangeError(Transfer& t, const Error& cause);

  ClientOptions options_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::vector<CURL*> idleEasy_;
  std::uint64_t nextId_ = 1;
};

// --- request set-up ----------------------------------------------------------------------

namespace {

// Checks `req` before anything is sent: its method, URL, scheme and header fields. Gives
// whether it goes to a loopback host (which never goes through a proxy).
Result<bool> checkRequest(const Request& req) {
  auto refuse = [&req](std::string cause) {
    return fail(requestError(req.method, req.url, Error(std::move(cause))));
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
  return loopback;
}

// The header fields of `r` as curl takes them, with curl's own additions that we do not
// want removed; `askedGzip` is set when the list asks for a gzip body.
curl_slist* headerList(const Request& r, bool sendsBody, bool head, bool& askedGzip) {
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
    askedGzip = true;
  }
  return list;
}

}  // namespace

Result<std::unique_ptr<Transfer>> Client::Impl::prepare(Request req) {
  auto loopback = checkRequest(req);
  if (!loopback) return fail(std::move(loopback).error());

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

  setOptions(*t, *loopback);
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

  t->headerList = headerList(r, sendsBody, head, t->askedGzip);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  return t;
}

// Everything about the transfer but its method, body and header fields.
void Client::Impl::setOptions(Transfer& t, bool loopback) {
  CURL* e = t.easy;
  const Request& r = t.req;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  adoptSockets(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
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
}

void Client::Impl::begin(Request req, Completion handler) {
  auto prepared = prepare(std::move(req));
  if (!prepared) {
    asio::post(executor(), asio::append(std::move(handler),
                                        Result<Response>(fail(std::move(prepared).error()))));
    return;
  }
  start(std::move(*prepared), std::move(handler));
}

void Client::Impl::start(std::unique_ptr<Transfer> t, Completion handler) {
  t->handler.emplace(std::move(handler));
  t->slot = asio::get_associated_cancellation_slot(*t->handler);
  if (t->slot.is_connected()) {
    std::weak_ptr<Impl> weak = std::static_pointer_cast<Impl>(shared_from_this());
    const std::uint64_t id = t->id;
    asio::any_io_executor ex = executor();
    t->slot.assign([weak, id, ex](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      asio::post(ex, [weak, id] {
        if (auto self = weak.lock()) self->cancel(id);
      });
    });
  }
  Transfer* raw = t.get();
  transfers_.emplace(raw->id, std::move(t));
  if (const CURLMcode rc = add(raw->easy); rc != CURLM_OK) {
    Error why = exchangeError(*raw, Error(curl_multi_strerror(rc)));
    auto node = transfers_.extract(raw->id);
    node.mapped()->slot.clear();
    asio::post(executor(),
               asio::append(std::move(*node.mapped()->handler), Result<Response>(fail(why))));
    curl_easy_cleanup(raw->easy);
  }
}

void Client::Impl::cancel(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = *it->second;
  t.abortError = Error("request cancelled");
  t.cancelled = true;
  remove(t.easy);
  finish(&t, CURLE_ABORTED_BY_CALLBACK);
}

void Client::Impl::transferDone(CURL* easy, CURLcode code) {
  Transfer* t = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
  if (t != nullptr) finish(t, code);
}

void Client::Impl::finish(Transfer* t, CURLcode code) {
  remove(t->easy);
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
  asio::post(executor(), asio::append(std::move(handler), std::move(result)));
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
        t.abortError = bodyTooLarge(r.maxBodyBytes);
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
        return fail(bodyTooLarge(r.maxBodyBytes));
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

Error Client::Impl::exchangeError(Transfer& t, const Error& cause) {
  return requestError(t.req.method, t.req.url, cause);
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
    return fail(exchangeError(t, *t.abortError));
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
    return fail(exchangeError(t, Error(std::move(cause))));
  }
  if (t.gunzip && t.bodyStarted && !t.stopAtBound) {
    if (auto done = t.gunzip->finish(); !done) return fail(exchangeError(t, done.error()));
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
        asio::post(ex,
                   asio::append(std::move(handler),
                                Result<Response>(fail(requestError(
                                    r.method, r.url, Error("the HTTP client has been closed"))))));
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace portwick::http
