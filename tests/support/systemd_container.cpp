/*
 * Boots a container through a helper script and runs commands in it, each as a child process that
 * is waited for. The constructor prepares the tree, keeps the boot script running in boot_ and
 * reads the container's process number from its output into init_. Later commands reach the
 * container by that number, so ready() must hold before they are used.
 */
#include "support/systemd_container.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"

namespace portwick::test {

namespace {

using namespace std::chrono_literals;

const std::string kScript = std::string(PORTWICK_SOURCE_DIR) + "/scripts/systemd-container";

// The script's environment: where the cached tree is kept, and the tools.
std::map<std::string, std::string> scriptEnv() {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  // A variable that is not set is left out, since a std::string must not be made from a null
  // pointer.
  for (const char* name : {"HOME", "XDG_CACHE_HOME"}) {
    if (const char* value = std::getenv(name); value != nullptr) env[name] = value;
  }
  return env;
}

Ran runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
             const std::string& input = {}) {
  Process p(argv, scriptEnv(), input);
  Ran ran;
  ran.status = p.wait(timeout);
  ran.out = p.out();
  ran.err = p.err();
  return ran;
}

}  // namespace

SystemdContainer::SystemdContainer(const std::string& shared,
                                   const std::vector<std::string>& packages,
                                   std::chrono::milliseconds prepareTime) {
  // Making the tree (the first time) is apart from booting it, so that each has its own
  // time limit.
  std::vector<std::string> rootfs = {kScript, "rootfs"};
  rootfs.insert(rootfs.end(), packages.begin(), packages.end());
  const Ran prepared = runToEnd(rootfs, prepareTime);
  if (prepared.status != 0) {
    failure_ = fmt::format("scripts/systemd-container rootfs: status {}\n{}{}", prepared.status,
                           prepared.out, prepared.err);
    return;
  }

  dir_ = work_.path() + "/container";
  std::vector<std::string> boot = {kScript, "boot", dir_, "--bind-ro", shared + ":" + kShared};
  boot.insert(boot.end(), packages.begin(), packages.end());
  boot_ = std::make_unique<Process>(boot, scriptEnv());
  const std::string mark = "container: ready ";
  boot_->waitOutput(
      [&](const std::string& out, const std::string&) {
        const auto at = out.find(mark);
        // Waits for the whole line: with "container: ready 43" of "container: ready 4321\n"
        // received, atoi would give 43, the number of some other process.
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        init_ = std::atoi(out.c_str() + at + mark.size());
        return true;
      },
      2min);
  if (init_ <= 0) {
    failure_ = "scripts/systemd-container boot: " + boot_->out() + boot_->err();
  }
}

SystemdContainer::~SystemdContainer() {
  // boot_ is null when preparing the tree failed, and then there is nothing to power off.
  if (boot_ == nullptr) return;
  if (boot_->running()) boot_->sendSignal(SIGTERM);
  // The script powers the container off, then removes its tree.
  if (boot_->wait(1min) < 0) boot_->kill();
}

Ran SystemdContainer::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input) const {
  std::vector<std::string> inside = {kScript, "exec", std::to_string(init_)};
  inside.insert(inside.end(), argv.begin(), argv.end());
  return runToEnd(inside, timeout, input);
}

Ran SystemdContainer::runOnItsNetwork(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) const {
  // -n enters only the network namespace, so the program and the files it sees are this machine's.
  // "--" keeps nsenter from taking the options in `argv` as its own.
  std::vector<std::string> onIts = {"/usr/bin/nsenter", "-t", std::to_string(init_), "-n", "--"};
  onIts.insert(onIts.end(), argv.begin(), argv.end());
  return runToEnd(onIts, timeout);
}

// The text travels on standard input, so it needs no quoting and does not show in a command line.
// `owner` must exist both as a user and as a group inside.
Ran SystemdContainer::writeFile(const std::string& path, const std::string& text,
                                const std::string& mode, const std::string& owner) const {
  // Made with its bits from the start, so that a token is never readable by others.
  return run({"install", "-m", mode, "-o", owner, "-g", owner, "/dev/stdin", path}, 30s, text);
}

// The command's status is not looked at, so a failure shows only as whatever was printed, possibly
// nothing.
std::string SystemdContainer::property(const std::string& unit, const std::string& name) const {
  Ran ran = run({"systemctl", "show", "-P", name, unit}, 30s);
  if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran.out;
}

// `done` is tried before the clock is read, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace portwick::test
