/*
 * Runs the client as a child process, measures it from outside through /proc, and plays the
 * server's part over blocking sockets. A benchmark needs its listener first, because the client is
 * given the address when it starts; then it can accept the registration and exchange traffic.
 * Descriptors are returned as plain ints that the caller must close. Most failed system calls
 * become exceptions carrying the errno text.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace portwick::bench {

namespace {

// Call it straight after the failed call, before another one can change errno.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& args, const std::string& serverAddr) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "portwick-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable string.
  if (!mkdtemp(tmpl.data())) die("mkdtemp");
  dir_ = tmpl;
  // The child gets just these variables and inherits none from the benchmark, so the user's own
  // settings do not affect the run.
  std::vector<std::string> env = {"PORTWICK_SERVER=" + serverAddr, "PORTWICK_TOKEN=bench",
                                  "XDG_CONFIG_HOME=" + dir_, "HOME=" + dir_,
                                  "PORTWICK_DISABLE_AUTO_UPDATE=1"};
  // PORTWICK_BENCH_WRAP runs the client under a tool, e.g. "valgrind --tool=massif".
  std::vector<std::string> argv;
  // The words are split at white space, with no quoting: "valgrind --tool=massif" gives two
  // arguments and the client's path becomes the third. PATH is handed on for the tool's own use.
  if (const char* wrap = getenv("PORTWICK_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) argv.push_back(w);
    if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
  }
  argv.push_back(PORTWICK_CLIENT_BIN);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    // execvpe needs arrays of pointers that end in a null pointer. They point into the strings of
    // argv and env, which must stay unchanged until the call.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // Reached only if the exec failed. _exit skips destructors and the stdio buffers copied by
    // fork, which would otherwise act a second time in the child.
    _exit(127);
  }
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    // Asked first, so that a profiler around the client can write its report.
    kill(pid_, SIGTERM);
    // waitpid returns 0 while the child still runs, so it gets up to 300 waits of 20 ms, about 6
    // s, to finish.
    for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Takes the first word of each line as the key and skips the rest; -1 means that no VmRSS line
// could be read. Under PORTWICK_BENCH_WRAP the process measured is the one that command started
// as.
long ClientProcess::rssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

std::chrono::duration<double> ClientProcess::cpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is field 3, utime
  // field 14, stime field 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
  // s.
  return std::chrono::duration<double>(static_cast<double>(utime + stime) /
                                       static_cast<double>(sysconf(_SC_CLK_TCK)));
}

int listenLoopback(unsigned short& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(fd, backlog) != 0) die("listen");
  socklen_t len = sizeof addr;
  // Binding to port 0 let the system choose, and this reads back its choice.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int acceptOne(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  return fd;
}

std::pair<int, int> loopbackPair() {
  unsigned short port = 0;
  const int listener = listenLoopback(port, 1);
  const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The kernel completes the connection through the listener's backlog before accept is called, so
  // one thread can do both ends in this order.
  if (connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const int b = acceptOne(listener);
  close(listener);
  return {a, b};
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, and so an exception, where
    // SIGPIPE would end the whole benchmark. A send may take only part of the bytes; the loop goes
    // on with the rest.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    // Reading one byte at a time takes nothing beyond the line feed, so what follows stays in the
    // socket for the next reader.
    const ssize_t n = read(fd, &c, 1);
    if (n == 0) throw std::runtime_error("connection closed during a handshake");
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    line += c;
  }
  return line;
}

int acceptRegistered(int listener, std::string_view proto) {
  const int fd = acceptOne(listener);
  const std::string reg = readLine(fd);
  if (reg.find("\"register\"") == std::string::npos) {
    throw std::runtime_error("expected a register, got " + reg);
  }
  writeAll(fd,
           std::string(R"({"type":"registered","proto":")") + std::string(proto) +
               R"(","tunnel_id":"bench","listen_port":40000,"public_tcp_host":"edge.example.com"})"
               "\n");
  return fd;
}

// Sorts its own copy. An even count gives the upper of the two middle values: {4, 1, 3, 2} yields
// 3. No values yield 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long raiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Read again because the raise may be refused, in which case the old limit is returned.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace portwick::bench
