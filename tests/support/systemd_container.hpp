#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace portwick::test {

// What a command printed and how it ended (-1: it did not end within its time).
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A Debian system booted under its own systemd in a container (scripts/systemd-container),
// as root, on a network of its own that has only loopback: packages are installed in it and
// its services driven with systemctl, as on a server.
class SystemdContainer {
 public:
  // Where the folder given to the constructor is seen inside, read-only.
  static constexpr const char* kShared = "/mnt/portwick";

  // Boots a fresh copy of the cached tree that holds `packages` (made first when missing,
  // within `prepareTime`), with `shared` at kShared. ready() tells whether it came up.
  SystemdContainer(const std::string& shared, const std::vector<std::string>& packages,
                   std::chrono::milliseconds prepareTime = std::chrono::minutes(10));
  // Powers it off; its copy of the tree goes with it.
  ~SystemdContainer();
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  bool ready() const { return init_ > 0; }
  // Why it did not come up: what the script said.
  const std::string& failure() const { return failure_; }

  // Runs `argv` inside, to its end, with `input` on its standard input.
  Ran run(const std::vector<std::string>& argv,
          std::chrono::milliseconds timeout = std::chrono::minutes(2),
          const std::string& input = {}) const;
  // Runs a program of this machine on the container's network, to its end.
  Ran runOnItsNetwork(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Writes `text` to `path` inside, with permission bits `mode` (octal text), owned by the
  // user and group `owner`.
  Ran writeFile(const std::string& path, const std::string& text, const std::string& mode = "0644",
                const std::string& owner = "root") const;
  // The folder on this machine that is `path` inside (the tree is a folder here).
  std::string hostPath(const std::string& path) const { return dir_ + "/root" + path; }

  // systemctl's value of a unit's property (`systemctl show -P`), without its line feed.
  std::string property(const std::string& unit, const std::string& name) const;

 private:
  TempDir work_;
  std::string dir_;
  std::unique_ptr<Process> boot_;
  int init_ = 0;
  std::string failure_;
};

// Tries `done` every 50 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace portwick::test
