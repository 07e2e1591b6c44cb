#include "update/download.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "update/manifest.hpp"

namespace portwick::update {

namespace {

// The replacement file while the body arrives.
struct Receiver {
  std::string folder;
  std::optional<platform::NewFile> file;
  platform::Sha256 hash;
  // A failure of our own (the file), returned as it is rather than as the request's.
  std::optional<Error> fileError;

  Result<void> open() {
    auto f = platform::NewFile::createUnique(folder, "portwick-update-");
    if (!f) return keep(std::move(f).error());
    file.emplace(std::move(*f));
    return {};
  }

  Result<void> take(std::string_view piece) {
    if (!file) return {};  // the body of a reply that is not 200: nothing to keep
    if (auto ok = file->write(piece); !ok) return keep(std::move(ok).error());
    hash.update(piece);
    return {};
  }

  Failure keep(Error e) {
    fileError = e;
    return fail(std::move(e));
  }

  // Deletes a partial file; a failure to delete leaves it, as nothing better can be done.
  void discard() {
    if (!file) return;
    (void)file->close();
    (void)platform::removeFile(file->path());
    file.reset();
  }
};

}  // namespace

boost::asio::awaitable<Result<Replacement>> downloadReplacement(http::Client& client,
                                                                std::string assetURL,
                                                                std::string executablePath,
                                                                std::chrono::milliseconds timeout) {
  auto receiver = std::make_shared<Receiver>();
  receiver->folder =
      platform::utf8FromPath(platform::pathFromUtf8(executablePath).parent_path());

  http::Request req;
  req.url = std::move(assetURL);
  req.timeout = timeout;
  req.maxRedirects = kMaxRedirects;
  // What is downloaded here will be run: verified HTTPS only, also after redirects.
  req.allowedSchemes = "https";
  req.maxBodyBytes = kMaxReleaseAsset;
  req.onResponseHead = [receiver](const http::Response& head) -> Result<void> {
    if (head.status != 200) return {};
    return receiver->open();
  };
  req.sink = [receiver](std::string_view piece) { return receiver->take(piece); };

  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    receiver->discard();
    if (receiver->fileError) co_return fail(*receiver->fileError);
    co_return fail(std::move(resp).error());
  }
  if (resp->status != 200) {
    receiver->discard();
    co_return fail(fmt::format("download failed with status {}", resp->statusText()));
  }
  if (!receiver->file) {
    // An empty body: the file is made now, empty.
    if (auto ok = receiver->open(); !ok) co_return fail(std::move(ok).error());
  }
  // The file is about to be installed: it must be complete on disk.
  if (auto ok = receiver->file->close(); !ok) {
    receiver->discard();
    co_return fail(std::move(ok).error());
  }
  co_return Replacement{receiver->file->path(), platform::hexLower(receiver->hash.finish())};
}

}  // namespace portwick::update
