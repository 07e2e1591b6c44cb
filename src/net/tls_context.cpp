#ifdef _WIN32
// clang-format off
#include <windows.h>  // before <wincrypt.h>, which needs it
#include <wincrypt.h>
// clang-format on
#endif
#include "net/tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace portwick::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

// The value of `name`; "" when it is unset or empty.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Where the authorities come from: `trust`, and the variables that stand for the system's.
struct Authorities {
  TLSTrust trust;
  std::string file;  // SSL_CERT_FILE
  std::string dir;   // SSL_CERT_DIR
  auto operator<=>(const Authorities&) const = default;
};

#ifdef _WIN32
// The system's authorities on Windows are its certificate store's (the machine's and the
// user's trusted roots), not files: each one is added to the context's own store.
void addSystemAuthorities(SSL_CTX* native) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(roots, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
      X509_free(cert);
    }
  }
  CertCloseStore(roots, 0);
}
// The store above stands for the system's folder as well.
void addSystemAuthorityFolder(SSL_CTX*) {}
#else
// Either of the system's two may be missing; the other still vouches. A folder is only
// looked in when a certificate is checked.
void addSystemAuthorities(SSL_CTX* native) {
  SSL_CTX_load_verify_file(native, X509_get_default_cert_file());
}
void addSystemAuthorityFolder(SSL_CTX* native) {
  SSL_CTX_load_verify_dir(native, X509_get_default_cert_dir());
}
#endif

Result<std::shared_ptr<ssl::context>> makeContext(const Authorities& from) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(fmt::format("TLS: {}", e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (from.trust.insecure) {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (!from.trust.caFile.empty()) {
    if (SSL_CTX_load_verify_file(native, from.trust.caFile.c_str()) != 1) {
      ERR_clear_error();
      return fail(fmt::format("{}: no certificates could be read", from.trust.caFile));
    }
    return ctx;
  }
  if (!from.file.empty()) {
    if (SSL_CTX_load_verify_file(native, from.file.c_str()) != 1) {
      ERR_clear_error();
      return fail(fmt::format("SSL_CERT_FILE {}: no certificates could be read", from.file));
    }
  } else {
    addSystemAuthorities(native);
  }
  if (!from.dir.empty()) {
    SSL_CTX_load_verify_dir(native, from.dir.c_str());
  } else {
    addSystemAuthorityFolder(native);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> tlsClientContext(const TLSTrust& trust) {
  struct Cache {
    std::mutex mu;
    std::map<Authorities, std::shared_ptr<ssl::context>> made;
  };
  // Never destroyed: a context freed after OpenSSL's own clean-up at exit would crash.
  static Cache* const cache = new Cache;
  const Authorities wanted{trust, envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  std::lock_guard lock(cache->mu);
  auto& kept = cache->made[wanted];
  if (!kept) {
    auto ctx = makeContext(wanted);
    if (!ctx) {
      cache->made.erase(wanted);
      return ctx;
    }
    kept = std::move(*ctx);
  }
  return kept;
}

std::optional<Error> expectHost(SSL* s, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  const bool ok = notAddress ? SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
                                   X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1
                             : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error(fmt::format("TLS: cannot check a certificate for {}", host));
  }
  // HTTP/1.1 is spoken inside: say so to a peer that serves more than one protocol.
  static constexpr unsigned char kHTTP11[] = "\x08http/1.1";
  SSL_set_alpn_protos(s, kHTTP11, sizeof kHTTP11 - 1);
  return std::nullopt;
}

std::string tlsIOText(const error_code& ec, std::string_view closedText) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::string(closedText);
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason alone ("wrong version number"), without the library's name.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

std::string handshakeFailure(SSL* s, const error_code& ec, std::string_view closedText) {
  const long verified = SSL_get_verify_result(s);
  if (verified != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
  }
  return tlsIOText(ec, closedText);
}

}  // namespace portwick::net
