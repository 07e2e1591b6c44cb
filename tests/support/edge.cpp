#include "support/edge.hpp"

#include <csignal>
#include <stdexcept>

namespace portwick::test {

namespace {

std::uint16_t listened(Process& p, const std::string& name) {
  const std::string prefix = "listening " + name + " 127.0.0.1:";
  std::uint16_t port = 0;
  p.waitOutput([&](const std::string&, const std::string& err) {
    const auto at = err.find(prefix);
    const auto end = at == std::string::npos ? at : err.find('\n', at);
    if (end == std::string::npos) return false;
    port = static_cast<std::uint16_t>(std::stoi(err.substr(at + prefix.size(), end)));
    return true;
  });
  return port;
}

}  // namespace

Edge::Edge(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) { start(); }

Edge::~Edge() {
  if (process_) {
    process_->sendSignal(SIGTERM);
    if (process_->wait() < 0) process_->kill();
  }
}

void Edge::start() {
  auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  std::vector<std::string> args = {binaryPath("portwick-devserver"),
                                   "--control",
                                   at(control_),
                                   "--api",
                                   at(api_),
                                   "--web",
                                   at(web_)};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  process_ = std::make_unique<Process>(args, std::map<std::string, std::string>{});
  control_ = listened(*process_, "control");
  api_ = listened(*process_, "api");
  web_ = listened(*process_, "web");
  if (!control_ || !api_ || !web_) {
    throw std::runtime_error("portwick-devserver did not start:\n" + process_->err());
  }
}

bool Edge::waitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  return process_->waitOutput(
      [&](const std::string&, const std::string& err) {
        return err.find(needle) != std::string::npos;
      },
      timeout);
}

int Edge::restart() {
  process_->sendSignal(SIGTERM);
  const int status = process_->wait();
  start();
  return status;
}

ClientHome::ClientHome() = default;

std::map<std::string, std::string> ClientHome::env() const {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dir_.path()},
      {"XDG_CONFIG_HOME", dir_.path() + "/config"},
      {"BROWSER", dir_.path() + "/browser"},
      {"PORTWICK_DISABLE_AUTO_UPDATE", "1"},
  };
}

std::unique_ptr<Process> ClientHome::start(std::vector<std::string> args) const {
  args.insert(args.begin(), binaryPath("portwick"));
  return std::make_unique<Process>(args, env());
}

std::string addressAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  auto begin = text.find_first_not_of(" \n", at + marker.size());
  if (begin == std::string::npos) return {};
  const auto end = text.find_first_of(" \n", begin);
  return text.substr(begin, end == std::string::npos ? end : end - begin);
}

}  // namespace portwick::test
