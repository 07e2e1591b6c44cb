#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/message_codec.hpp"

// Answers that the client gives a visitor itself, in the place of the local service's, which
// never sees the request: a refusal of the tunnel's access rules, say.
namespace portwick::tunnel {

struct ClientAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // canonical names, in byte order
  std::string body;
};

// 401 with a Basic challenge (realm "portwick"), for a request without valid credentials.
ClientAnswer unauthorizedAnswer();
// 403, for a visitor whose address the tunnel does not let in.
ClientAnswer forbiddenAnswer();

// The http_response for `requestID` that carries `answer`, in its wire form.
protocol::WireMessage answerReply(std::string requestID, const ClientAnswer& answer);

}  // namespace portwick::tunnel
