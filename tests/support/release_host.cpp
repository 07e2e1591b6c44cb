/*
 * Plays a release server for tests: OpenSSL hashes and signs the asset bytes, and an HTTPS server
 * answers from a table of replies keyed by request target. publish() builds the manifest and puts
 * it and the asset into that table through setReply(), and the handler looks them up on each
 * request, so replies can change while the server runs. The table is guarded by mu_ because the
 * handler does not run on the test's thread.
 */
#include "support/release_host.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "common/base64.hpp"
#include "common/json_writer.hpp"

namespace portwick::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("release host: {} failed", what));
}

}  // namespace

struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  // The pair goes straight into key_, a finished member by now, so it is freed even when a check
  // below throws out of the constructor.
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key_->pkey != nullptr, "key generation");
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  // OpenSSL reads size as the room in raw and sets it to the bytes written; a raw Ed25519 public
  // key has 32.
  check(EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size) == 1 && size == 32, "public key");
  appendBase64(publicKey_, std::string_view(reinterpret_cast<char*>(raw), size));
}

SigningKey::~SigningKey() = default;

std::string SigningKey::sign(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; for the same reason the whole
  // message goes into one EVP_DigestSign call instead of being fed in parts.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) == 1,
        "signing");
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  check(EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1,
        "signing");
  std::string out;
  appendBase64(out, std::string_view(reinterpret_cast<char*>(sig), size));
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) == 1,
        "digest");
  std::string out;
  // Two digits for each byte, zero-padded (0x0a gives "0a"), so the 32 bytes make 64 characters.
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

ReleaseHost::ReleaseHost() {
  const TestCertificates certs = makeTestCertificates();
  caFile_ = dir_.path() + "/ca.pem";
  writeFile(caFile_, certs.caPem);
  LocalHttpServer::Options options;
  options.tls = LocalHttpServer::Tls{certs.serverCertPem, certs.serverKeyPem};
  server_ = std::make_unique<LocalHttpServer>(
      [this](const ReceivedRequest& req) {
        // The reply is copied out while the lock is held, so a later setReply() for the same path
        // cannot change it during sending.
        std::lock_guard lock(mu_);
        const auto it = replies_.find(req.target);
        if (it != replies_.end()) return it->second;
        Reply notFound;
        notFound.status = 404;
        notFound.body = "404 page not found\n";
        return notFound;
      },
      options);
}

void ReleaseHost::setManifest(std::string json) {
  Reply r = Reply::text(std::move(json));
  r.headers = {{"Content-Type", "application/json"}};
  setReply("/manifest.json", std::move(r));
}

void ReleaseHost::setReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

// For version "1.2" and name "app" the manifest holds "version":"1.2", then "assets", "sha256"
// and, with a key, "signatures", each an object with the one member "app". Without a key the
// "signatures" member is left out altogether.
void ReleaseHost::publish(std::string_view version, const std::string& name,
                          const std::string& bytes, const SigningKey* key) {
  auto field = [](std::string_view k, std::string_view v) {
    std::string out;
    json::appendString(out, k);
    out += ":";
    json::appendString(out, v);
    return out;
  };
  std::string manifest = "{" + field("version", version);
  manifest += ",\"assets\":{" + field(name, url("/" + name)) + "}";
  manifest += ",\"sha256\":{" + field(name, sha256Hex(bytes)) + "}";
  if (key != nullptr) manifest += ",\"signatures\":{" + field(name, key->sign(bytes)) + "}";
  manifest += "}";
  setManifest(std::move(manifest));
  setReply("/" + name, Reply::text(bytes));
}

std::size_t ReleaseHost::count(std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.target == path ? 1 : 0;
  return n;
}

}  // namespace portwick::test
