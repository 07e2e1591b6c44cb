#include "net/tls_socket.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <utility>

#include "common/would_wait.hpp"
#include "net/tls_context.hpp"

namespace portwick::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

struct TLSSocketState {
  TLSSocketState(tcp::socket s, std::shared_ptr<ssl::context> c)
      : socket(std::move(s)), context(std::move(c)) {}
  ~TLSSocketState() {
    if (session != nullptr) SSL_free(session);  // frees the BIO too
  }

  tcp::socket socket;
  std::shared_ptr<ssl::context> context;  // outlives the session
  SSL* session = nullptr;
  error_code ioError;  // the socket's failure under the last step, if any
};

namespace {

constexpr std::string_view kClosed = "the service closed the connection";

TLSSocketState* stateOf(BIO* b) { return static_cast<TLSSocketState*>(BIO_get_data(b)); }

// The socket's non-blocking calls under OpenSSL: a step that would wait asks to be retried
// (and the session's caller waits for the socket), the end of the stream reads as 0.
int bioRead(BIO* b, char* out, int size) {
  BIO_clear_retry_flags(b);
  TLSSocketState* s = stateOf(b);
  error_code ec;
  const std::size_t n = s->socket.receive(asio::buffer(out, static_cast<std::size_t>(size)), 0, ec);
  if (n > 0) return static_cast<int>(n);
  if (!failedOutright(ec)) {
    BIO_set_retry_read(b);
    return -1;
  }
  if (ec == asio::error::eof) return 0;
  s->ioError = ec;
  return -1;
}

int bioWrite(BIO* b, const char* in, int size) {
  BIO_clear_retry_flags(b);
  TLSSocketState* s = stateOf(b);
  error_code ec;
  // Asio's send never raises SIGPIPE on a connection that the peer reset.
  const std::size_t n = s->socket.send(asio::buffer(in, static_cast<std::size_t>(size)), 0, ec);
  if (n > 0) return static_cast<int>(n);
  if (!failedOutright(ec)) {
    BIO_set_retry_write(b);
    return -1;
  }
  s->ioError = ec;
  return -1;
}

long bioControl(BIO*, int command, long, void*) {
  // Every byte is handed to the socket at once: there is nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once; OpenSSL's own functions are thread-safe once it exists.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "portwick socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// OpenSSL's last failure as an error code of Asio's TLS category, the queue cleared.
error_code lastTLSError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return asio::error::fault;
  return {static_cast<int>(e), asio::error::get_ssl_category()};
}

}  // namespace

Result<TLSSocket> TLSSocket::make(tcp::socket socket, std::shared_ptr<ssl::context> context) {
  error_code ignored;
  socket.non_blocking(true, ignored);
  auto state = std::make_unique<TLSSocketState>(std::move(socket), std::move(context));
  state->session = SSL_new(state->context->native_handle());
  BIO* bio = state->session != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return fail("TLS: no session could be made");
  }
  BIO_set_data(bio, state.get());
  SSL_set_bio(state->session, bio, bio);
  // A write of a large buffer returns after each record, and a write taken up again after
  // a wait may come from a buffer that has moved.
  SSL_set_mode(state->session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return TLSSocket(std::move(state));
}

TLSSocket::TLSSocket(std::unique_ptr<State> state)
    : state_(std::move(state)), socket_(&state_->socket) {}
TLSSocket::TLSSocket(TLSSocket&&) noexcept = default;
TLSSocket& TLSSocket::operator=(TLSSocket&&) noexcept = default;
TLSSocket::~TLSSocket() = default;

asio::awaitable<Result<void>> TLSSocket::handshake(const std::string& host) {
  State& s = *state_;
  if (auto refused = expectHost(s.session, host)) co_return fail(std::move(*refused));
  for (;;) {
    s.ioError = {};
    const int r = SSL_connect(s.session);
    if (r == 1) co_return Result<void>{};
    const int why = SSL_get_error(s.session, r);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      auto [ec] = co_await s.socket.async_wait(
          why == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
      ERR_clear_error();
      co_return fail(Error::wrap("TLS handshake", Error(ec.message())));
    }
    error_code ec;
    if (why == SSL_ERROR_SSL) {
      ec = lastTLSError();
    } else {
      ERR_clear_error();
      ec = s.ioError ? s.ioError : error_code(asio::error::eof);
    }
    co_return fail(Error::wrap("TLS handshake", Error(handshakeFailure(s.session, ec, kClosed))));
  }
}

std::size_t TLSSocket::read(asio::mutable_buffer to, error_code& ec, Want& want) {
  State& s = *state_;
  s.ioError = {};
  std::size_t n = 0;
  const int r = SSL_read_ex(s.session, to.data(), to.size(), &n);
  if (r == 1) return n;
  switch (SSL_get_error(s.session, r)) {
    case SSL_ERROR_WANT_READ:
      want = Want::Read;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      want = Want::Write;
      return 0;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = asio::error::eof;
      return 0;
    case SSL_ERROR_SSL:
      // A service that closes its connection without close_notify (many do) ends its
      // stream as a plain one would: what came before it is whole by its own framing.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        ec = asio::error::eof;
        return 0;
      }
      ec = lastTLSError();
      return 0;
    default:
      ERR_clear_error();
      ec = s.ioError ? s.ioError : error_code(asio::error::eof);
      return 0;
  }
}

std::size_t TLSSocket::write(asio::const_buffer from, error_code& ec, Want& want) {
  State& s = *state_;
  s.ioError = {};
  std::size_t n = 0;
  const int r = SSL_write_ex(s.session, from.data(), from.size(), &n);
  if (r == 1) return n;
  switch (SSL_get_error(s.session, r)) {
    case SSL_ERROR_WANT_READ:
      want = Want::Read;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      want = Want::Write;
      return 0;
    case SSL_ERROR_SSL:
      ec = lastTLSError();
      return 0;
    default:
      ERR_clear_error();
      ec = s.ioError ? s.ioError : error_code(asio::error::broken_pipe);
      return 0;
  }
}

bool TLSSocket::idleAsLeft() {
  State& s = *state_;
  if (SSL_has_pending(s.session) == 1) return false;
  char byte = 0;
  error_code ec;
  const std::size_t n = s.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return n == 0 && ec == asio::error::would_block;
}

}  // namespace portwick::net
