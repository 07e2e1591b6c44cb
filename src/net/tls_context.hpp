#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/result.hpp"

// What the program's own TLS clients (to an https:// proxy, to an https:// local service)
// trust and check: OpenSSL's, on every system.
namespace portwick::net {

// Whom a TLS client believes.
struct TLSTrust {
  // The authorities of this file alone (PEM), in place of the system's; empty: the
  // system's (on Windows its certificate store's), or those that SSL_CERT_FILE and
  // SSL_CERT_DIR name.
  std::string caFile;
  // No certificate is checked at all (a development server's self-signed one).
  bool insecure = false;
  auto operator<=>(const TLSTrust&) const = default;
};

// A client context (TLS 1.2 and later) for `trust`. Reading the system's bundle takes
// milliseconds and a context serves many connections: one is made per trust and kept while
// the variables stay as they are. Errors: "SSL_CERT_FILE <path>: no certificates could be
// read", "<caFile>: no certificates could be read".
Result<std::shared_ptr<boost::asio::ssl::context>> tlsClientContext(const TLSTrust& trust = {});

// Asks for the peer's certificate to be valid for `host` (a name, or an address in its IP
// field), names the host to the peer when it is a name (an address is never sent as a
// server name) and offers HTTP/1.1 alone. Fails ("TLS: cannot check a certificate for
// HOST") when OpenSSL refuses the host.
std::optional<Error> expectHost(SSL* s, const std::string& host);

// Why a handshake on `s` failed: the certificate check's own reason when that was it
// ("certificate verify failed: hostname mismatch"), else tlsIOText.
std::string handshakeFailure(SSL* s, const boost::system::error_code& ec,
                             std::string_view closedText);

// A failure of a TLS read or write in words: OpenSSL's reason alone ("wrong version
// number"), or `closedText` when the peer ended the connection.
std::string tlsIOText(const boost::system::error_code& ec, std::string_view closedText);

}  // namespace portwick::net
