#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/local_http_server.hpp"
#include "support/test_support.hpp"

namespace portwick::test {

// An Ed25519 key pair made for one test.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw public key in base64, as the build setting takes it.
  const std::string& publicKeyBase64() const { return publicKey_; }
  // The signature of `bytes`, in base64.
  std::string sign(std::string_view bytes) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string publicKey_;
};

// The lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

// A release host on 127.0.0.1 over HTTPS with a private certificate authority, whose
// certificate is written to caFile() for SSL_CERT_FILE. It serves "/manifest.json" and
// the assets put on it; other paths answer 404. Requests are counted by path.
class ReleaseHost {
 public:
  ReleaseHost();

  // The manifest document, served as it is.
  void setManifest(std::string json);
  // A reply for `path` (e.g. an asset, a redirect, a failing download).
  void setReply(const std::string& path, Reply reply);
  // A manifest offering `version` with one asset `name` at "/<name>" holding `bytes`,
  // with its digest and, when `key` is given, its signature; the asset is served too.
  void publish(std::string_view version, const std::string& name, const std::string& bytes,
               const SigningKey* key = nullptr);

  std::string url(std::string_view path) const { return server_->url(path); }
  const std::string& caFile() const { return caFile_; }
  LocalHttpServer& server() { return *server_; }
  // Requests received for `path`.
  std::size_t count(std::string_view path);

 private:
  TempDir dir_;
  std::string caFile_;
  std::mutex mu_;
  std::map<std::string, Reply, std::less<>> replies_;
  std::unique_ptr<LocalHttpServer> server_;
};

}  // namespace portwick::test
