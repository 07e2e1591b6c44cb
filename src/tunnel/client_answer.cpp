#include "tunnel/client_answer.hpp"

#include <fmt/format.h>

#include "protocol/message_types.hpp"
#include "tunnel/basic_auth.hpp"

namespace portwick::tunnel {

namespace {

ClientAnswer textAnswer(int status, std::string_view text) {
  ClientAnswer a;
  a.status = status;
  a.fields.emplace_back("Cache-Control", "no-store");
  a.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = fmt::format("{}\n", text);
  return a;
}

}  // namespace

ClientAnswer unauthorizedAnswer() {
  ClientAnswer a = textAnswer(401, "Unauthorized");
  // Canonical, as every field name of a reply is.
  a.fields.emplace_back("Www-Authenticate", fmt::format("Basic realm=\"{}\"", kBasicAuthRealm));
  return a;
}

ClientAnswer forbiddenAnswer() { return textAnswer(403, "Forbidden"); }

protocol::WireMessage answerReply(std::string requestID, const ClientAnswer& answer) {
  protocol::Message reply;
  reply.Type = protocol::msg::kHTTPResponse;
  reply.RequestID = std::move(requestID);
  reply.StatusCode = answer.status;
  std::vector<protocol::HeaderField> fields;
  fields.reserve(answer.fields.size());
  for (const auto& [name, value] : answer.fields) fields.push_back({name, value});
  protocol::WireMessage wire;
  protocol::encodeMessage(reply, fields, answer.body, wire.bytes);
  return wire;
}

}  // namespace portwick::tunnel
