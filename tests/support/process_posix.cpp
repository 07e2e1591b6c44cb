/*
 * Starts a child with posix_spawn, its three standard streams replaced by pipes. A thread running
 * pump() reads both output pipes to their end, then reaps the child and publishes its status under
 * mu_. The destructor kills a child that still runs, which lets that thread finish and be joined.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.hpp"

namespace portwick::test {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string input, bool closeInput) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // Nothing else of the test's: its sockets (Asio opens them without close-on-exec) would
  // stay open in the child, a port held after the test lets it go among them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Every string is in place before cenv takes pointers into them, since growing envStrings could
  // move them.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
  // The child's ends must be closed here: while this process held a write end, pump() would never
  // see end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  // This holds for the whole process: writing to a child that has gone then fails with an error
  // instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) write(input);
  if (closeInput) this->closeInput();
  pump_ = std::thread([this] { pump(); });
}

Process::~Process() {
  if (running()) kill();
  pump_.join();
  closeInput();
}

void Process::pump() {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so any event leads to a read. poll
      // ignores entries whose fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      append(i == 1, buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  std::lock_guard lock(mu_);
  // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
}

void Process::write(const std::string& s) {
  if (in_ < 0) return;
  ssize_t ignored = ::write(in_, s.data(), s.size());
  (void)ignored;
}

void Process::closeInput() {
  if (in_ >= 0) close(in_);
  // With -1 here, a second call does nothing and later writes return at once.
  in_ = -1;
}

void Process::kill() {
  // The check matters because kill() with pid -1 would signal every process the test has
  // permission to signal.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void Process::sendSignal(int signo) {
  if (pid_ > 0 && running()) ::kill(pid_, signo);
}

}  // namespace portwick::test
