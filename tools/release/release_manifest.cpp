// portwick-release-manifest: the release manifest, written by the program's own update rules.
//
//   portwick-release-manifest write --version V --base-url URL [--key KEY.pem] --out FILE ASSET...
//
// It hashes and (with a key) signs each asset, writes the manifest and then reads it
// back with the updater's decoder and checks every asset as the updater would, so that a
// manifest it writes is one the program accepts. Errors go to standard error, exit 1.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/verify.hpp"

namespace portwick {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A version exactly as it will be written: the updater's rules, and nothing to trim.
Result<void> checkVersion(std::string_view version) {
  if (auto v = update::parseSemver(version); !v) return fail(std::move(v).error());
  // Tested apart from the parser because the version is written exactly as given and must compare
  // equal when the manifest is read back.
  if (version.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
    return fail(fmt::format("invalid semver: {}", version));
  }
  return {};
}

Result<Key> readKey(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Without a callback, OpenSSL's default one asks for the passphrase on the terminal if the key
  // is encrypted.
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Other key types are refused here because sign() and the check at the end are written for
  // Ed25519 alone.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(fmt::format("{}: not an Ed25519 private key in PEM form", path));
  }
  return key;
}

// The raw 32-byte public key in base64, as the PORTWICK_UPDATE_PUBKEY setting takes it.
Result<std::string> publicKeyBase64(EVP_PKEY* key) {
  unsigned char raw[platform::kEd25519PublicKeySize];
  std::size_t size = sizeof raw;
  // size goes in as the capacity of the buffer and comes back as the length written, so a key of
  // another length is caught.
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return fail("cannot read the public half of the signing key");
  }
  std::string out;
  appendBase64(out, std::string_view(reinterpret_cast<const char*>(raw), size));
  return out;
}

// Returns the signature in base64. Ed25519 takes no separate digest, hence the null arguments, and
// OpenSSL signs with it only in one call over the whole message, so the asset has to be in memory.
Result<std::string> sign(EVP_PKEY* key, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[platform::kEd25519SignatureSize];
  std::size_t size = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return fail("signing failed");
  }
  std::string out;
  appendBase64(out, std::string_view(reinterpret_cast<const char*>(sig), size));
  return out;
}

// One file on its way into the manifest. The bytes are kept after hashing because the final check
// verifies the signature over them, so all assets are in memory at once.
struct Asset {
  std::string name;
  std::string bytes;
  std::string sha256;
  std::string signature;  // base64; empty without a key
};

// Writes one member of the manifest: an object from asset name to the text that value() picks. It
// ends without a comma or newline, which write() adds, since only write() knows whether another
// member follows.
void appendObject(std::string& out, std::string_view key, const std::vector<Asset>& assets,
                  const auto& value) {
  out += "  ";
  json::appendString(out, key);
  out += ": {";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // The comma goes before each entry but the first, so none is left after the last.
    out += i == 0 ? "\n    " : ",\n    ";
    json::appendString(out, assets[i].name);
    out += ": ";
    json::appendString(out, value(assets[i]));
  }
  out += "\n  }";
}

// Reads the manifest back as the updater does and checks each asset against it.
Result<void> checkAsTheUpdaterReads(std::string_view text, std::string_view version,
                                    const std::vector<Asset>& assets, const std::string& baseURL,
                                    const std::string& publicKey) {
  auto manifest = update::decodeManifest(text);
  if (!manifest) return fail(std::move(manifest).error());
  if (manifest->Version != version) return fail("the manifest does not read back its version");
  // Two files of the same name from different directories share one key in the manifest. Unless
  // their contents are equal, at least one of them fails in this loop, since a single digest
  // cannot match both.
  for (const auto& a : assets) {
    const auto url = manifest->Assets.find(a.name);
    if (url == manifest->Assets.end() || url->second != baseURL + "/" + a.name) {
      return fail(fmt::format("the manifest does not read back the address of {}", a.name));
    }
    auto expected = update::expectedAsset(*manifest, a.name, publicKey);
    if (!expected) return fail(std::move(expected).error());
    if (expected->sha256 != a.sha256) {
      return fail(fmt::format("the manifest does not read back the digest of {}", a.name));
    }
    // An empty publicKey means that the manifest is unsigned, and then only the address and the
    // digest are compared.
    if (!publicKey.empty()) {
      if (auto ok = platform::verifyEd25519(expected->publicKey, expected->signature, a.bytes);
          !ok) {
        return fail(
            fmt::format("the signature of {} does not verify: {}", a.name, ok.error().text()));
      }
    }
  }
  return {};
}

// Reads the options, loads and signs the assets, builds the text in memory and checks it. The
// output file is replaced in the last step, so an earlier failure leaves an existing manifest as
// it was.
Result<void> write(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opts;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version" || a == "--base-url" || a == "--key" || a == "--out") {
      if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", a));
      // Takes the next argument as the value whatever it looks like: in "--key --out f", the key
      // path is "--out" and f counts as an asset. A repeated option keeps its last value.
      opts[a] = args[++i];
    } else if (a.starts_with("--")) {
      return fail(fmt::format("unknown option {}", a));
    } else {
      files.push_back(a);
    }
  }
  for (const char* needed : {"--version", "--base-url", "--out"}) {
    if (!opts.contains(needed)) return fail(fmt::format("{} is required", needed));
  }
  if (files.empty()) return fail("no assets given");
  // A reference into the map stays valid although opts[] is used again below, because std::map
  // does not move its elements.
  const std::string& version = opts["--version"];
  if (auto ok = checkVersion(version); !ok) return ok;
  // Trailing slashes are dropped because a "/" is put before each asset name: a base ending in
  // dl// and the asset app give dl/app.
  std::string baseURL = opts["--base-url"];
  while (baseURL.ends_with('/')) baseURL.pop_back();
  // The updater fetches over verified HTTPS only.
  if (!baseURL.starts_with("https://") || baseURL.size() == 8) {
    // Quotes the option as typed, since baseURL has lost its trailing slashes by now.
    return fail(fmt::format("--base-url must be an https:// address: {}", opts["--base-url"]));
  }

  // A null key stands for an unsigned manifest: publicKey stays empty, no signatures are written
  // and the final check expects none.
  Key key(nullptr, &EVP_PKEY_free);
  std::string publicKey;
  if (opts.contains("--key")) {
    auto k = readKey(opts["--key"]);
    if (!k) return fail(std::move(k).error());
    key = std::move(*k);
    auto pub = publicKeyBase64(key.get());
    if (!pub) return fail(std::move(pub).error());
    publicKey = std::move(*pub);
  }

  std::vector<Asset> assets;
  for (const auto& path : files) {
    Asset a;
    // Only the last part of the path is used, so build/out/app.zip is listed as app.zip. The same
    // name ends its download address.
    a.name = std::filesystem::path(path).filename().string();
    // The size limit is the updater's own constant, so that this tool and the updater agree on how
    // large an asset may be.
    auto bytes = platform::readFileIfExists(path, update::kMaxReleaseAsset);
    if (!bytes) return fail(std::move(bytes).error());
    // The result has two layers: the outer one holds a read error, and the inner one is empty when
    // the file does not exist.
    if (!*bytes) return fail(fmt::format("read {}: no such file", path));
    a.bytes = std::move(**bytes);
    platform::Sha256 digest;
    digest.update(a.bytes);
    a.sha256 = platform::hexLower(digest.finish());
    if (key) {
      auto sig = sign(key.get(), a.bytes);
      if (!sig) return fail(std::move(sig).error());
      a.signature = std::move(*sig);
    }
    assets.push_back(std::move(a));
  }

  std::string out = "{\n  \"version\": ";
  json::appendString(out, version);
  out += ",\n";
  // The objects are all built from the same vector, so they list the same names in the same order.
  appendObject(out, "assets", assets, [&](const Asset& a) { return baseURL + "/" + a.name; });
  out += ",\n";
  appendObject(out, "sha256", assets, [](const Asset& a) { return a.sha256; });
  // Without a key the whole member is left out rather than written with empty signatures.
  if (key) {
    out += ",\n";
    appendObject(out, "signatures", assets, [](const Asset& a) { return a.signature; });
  }
  out += "\n}\n";

  // Checks the very text that is about to be written, using the public half of the key that signed
  // it.
  if (auto ok = checkAsTheUpdaterReads(out, version, assets, baseURL, publicKey); !ok) {
    return fail(fmt::format("the manifest would not be accepted: {}", ok.error().text()));
  }
  return platform::replaceFileAtomically(opts["--out"], out);
}

int run(const std::vector<std::string>& args) {
  Result<void> outcome;
  if (!args.empty() && args[0] == "write") {
    // The command itself is cut off, so write() sees only options and asset paths.
    outcome = write(std::vector<std::string>(args.begin() + 1, args.end()));
  } else {
    fmt::print(stderr,
               "usage: portwick-release-manifest write --version V --base-url URL "
               "[--key KEY.pem] --out FILE ASSET...\n");
    // A missing or unknown command exits with 2, while bad options after "write" count as a failed
    // write and exit with 1.
    return 2;
  }
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().text());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace portwick

int main(int argc, char** argv) {
  // Skips the program name, so that args[0] in run() is the command.
  return portwick::run(std::vector<std::string>(argv + 1, argv + argc));
}
