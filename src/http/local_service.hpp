#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "http/file_server.hpp"
#include "http/local_client.hpp"
#include "http/upstream.hpp"

// Where one upstream's forwarded requests are answered: by a service, through the local
// client's pool, or by the client itself from a folder.
namespace portwick::http {

// What a folder's answer depends on, read from a request head as RequestHead writes it
// (the fields looked up by name in any letter case; repeated ones joined with ", ").
// Views into `head`.
FileRequest fileRequestFrom(std::string_view head);

// Answers requests for one upstream. Use it from one thread: the awaiting coroutines'
// executor (a folder's files are read on a worker thread meanwhile).
class LocalService {
 public:
  // `options` bound a folder's answer too (maxBodyBytes); the rest concern services.
  LocalService(Upstream upstream, LocalClientOptions options = {});

  // The answer to `request`, as LocalClient::exchange gives it (a service's body goes to
  // `sink` as it arrives, when there is one); a folder answers GET and HEAD (see
  // serveFromFolder) and fails as it does, its answer always whole, `sink` never used.
  boost::asio::awaitable<Result<LocalResponse>> exchange(LocalRequest request,
                                                         ResponseSink* sink = nullptr);

  const Upstream& upstream() const { return upstream_; }
  // Connections kept for reuse now (none for a folder).
  std::size_t idleConnections() const;

 private:
  Upstream upstream_;
  std::unique_ptr<LocalClient> client_;  // none for a folder
  FileServerOptions folder_;
};

}  // namespace portwick::http
