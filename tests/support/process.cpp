/*
 * Holds the platform-independent side of Process: the pump adds output through append() and sets
 * status_ at the end, while callers wait on changed_ and read copies under mu_.
 */
#include "support/process.hpp"

#include <string>

namespace portwick::test {

void Process::append(bool toErr, const char* data, std::size_t n) {
  std::lock_guard lock(mu_);
  (toErr ? errText_ : outText_).append(data, n);
  changed_.notify_all();
}

int Process::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_.value_or(-1);
}

bool Process::waitOutput(const std::function<bool(const std::string&, const std::string&)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // `pred` runs with mu_ held, so it must not call out(), err() or running(). It sees all output
  // so far, including what came before this call.
  return changed_.wait_for(lock, timeout, [&] { return pred(outText_, errText_); });
}

std::string Process::out() {
  std::lock_guard lock(mu_);
  return outText_;
}

std::string Process::err() {
  std::lock_guard lock(mu_);
  return errText_;
}

bool Process::running() {
  std::lock_guard lock(mu_);
  return !status_.has_value();
}

std::string binaryPath(const std::string& name) {
#ifdef _WIN32
  // Built on the host and run under wine, which shows the host's root as drive Z:.
  std::string dir = PORTWICK_BIN_DIR;
  // For example, /build/bin becomes Z:/build/bin.
  if (dir.starts_with("/")) dir = "Z:" + dir;
  return dir + "/" + name + ".exe";
#else
  return std::string(PORTWICK_BIN_DIR) + "/" + name;
#endif
}

std::uint16_t listenedPort(Process& p, const std::string& name) {
  const std::string prefix = "listening " + name + " 127.0.0.1:";
  std::uint16_t port = 0;
  p.waitOutput([&](const std::string&, const std::string& err) {
    const auto at = err.find(prefix);
    const auto end = at == std::string::npos ? at : err.find('\n', at);
    // Waits for the newline too, because output arrives in pieces: "80" could be the start of
    // "8080".
    if (end == std::string::npos) return false;
    port = static_cast<std::uint16_t>(std::stoi(err.substr(at + prefix.size(), end)));
    return true;
  });
  return port;
}

}  // namespace portwick::test
