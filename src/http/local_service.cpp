#include "http/local_service.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/off_loop.hpp"
#include "http/fields.hpp"

namespace portwick::http {

namespace {

// The fields of a folder's answer, in the order FileRequest has them.
constexpr std::string_view kFileFields[] = {"If-None-Match", "If-Modified-Since", "Range",
                                            "If-Range"};

}  // namespace

FileRequest fileRequestFrom(std::string_view head) {
  FileRequest out;
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const auto space = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (space == std::string_view::npos || lastSpace == space) return out;
  out.method = line.substr(0, space);
  out.target = line.substr(space + 1, lastSpace - space - 1);
  std::string_view* values[] = {&out.ifNoneMatch, &out.ifModifiedSince, &out.range, &out.ifRange};
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    for (std::size_t i = 0; i < std::size(kFileFields); ++i) {
      // A repeated field keeps its first value: validators and ranges come once.
      if (equalsIgnoreCase(name, kFileFields[i]) && values[i]->empty()) {
        *values[i] = trimSpace(field.substr(colon + 1));
      }
    }
  }
  return out;
}

LocalService::LocalService(Upstream upstream, LocalClientOptions options)
    : upstream_(std::move(upstream)) {
  if (upstream_.kind == UpstreamKind::Folder) {
    folder_ = FileServerOptions{.root = upstream_.address,
                                .listing = upstream_.listing,
                                .dotfiles = upstream_.dotfiles,
                                .maxBody = options.maxBodyBytes};
  } else {
    client_ = std::make_unique<LocalClient>(upstream_, std::move(options));
  }
}

std::size_t LocalService::idleConnections() const {
  return client_ ? client_->idleConnections() : 0;
}

boost::asio::awaitable<Result<LocalResponse>> LocalService::exchange(LocalRequest request,
                                                                     ResponseSink* sink) {
  // Not a coroutine itself: a service's exchange costs no frame of its own.
  if (client_) return client_->exchange(std::move(request), sink);
  // The files are read where a slow disk holds up no event loop; the answer comes whole.
  auto answer = [options = folder_, head = std::move(request.head)] {
    auto served = serveFromFolder(options, fileRequestFrom(head));
    if (served) served->bodySize = served->body.size();
    return served;
  };
  return offLoop(std::move(answer));
}

}  // namespace portwick::http
