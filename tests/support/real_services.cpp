/*
 * Starts real programs for tests (a Python script, nginx, HAProxy, gunicorn) as child processes
 * and hands back an owning object once the program has announced its port or accepts connections.
 * Each start() finds the program first, launches it with any configuration kept in the object's
 * own temporary folder, then waits until it answers or ends. A null result comes with its reason
 * in `why`. nginx and HAProxy get a port picked beforehand, so their starts are tried up to five
 * times, each with a newly picked port. The certificates made with openssl are files whose paths
 * fit NginxOptions.
 */
#include "support/real_services.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace portwick::test {

namespace fs = std::filesystem;

// Names are tried in the order given, and a bare name goes through every PATH folder before the
// next name is looked at. With {"/usr/bin/python3", "python3"} the system's Python therefore wins
// over one that comes earlier on PATH. Passing `ec` makes a folder that cannot be examined count
// as a miss instead of throwing.
std::string findProgram(std::initializer_list<const char*> names) {
  std::error_code ec;
  for (const char* name : names) {
    if (name[0] == '/') {
      if (fs::exists(name, ec)) return name;
      continue;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const fs::path candidate = fs::path(dir) / name;
      // An empty PATH entry would turn the candidate into a bare relative name, looked up in the
      // current folder, so it is skipped.
      if (!dir.empty() && fs::exists(candidate, ec)) return candidate.string();
    }
  }
  return {};
}

std::unique_ptr<PythonService> PythonService::start(const std::string& script, std::string& why) {
  const std::string python = findProgram({"/usr/bin/python3", "python3"});
  if (python.empty()) {
    why = "python3 is not installed";
    return nullptr;
  }
  std::unique_ptr<PythonService> s(new PythonService());
  // -u turns off Python's output buffering; on a pipe the port line could otherwise sit in the
  // child's buffer while this side waits for it.
  s->process_ = std::make_unique<Process>(std::vector<std::string>{python, "-u", "-c", script},
                                          std::map<std::string, std::string>{});
  std::string port;
  const bool up = s->process_->waitOutput([&](const std::string& out, const std::string&) {
    const auto at = out.find("port ");
    // The number is taken only once its line feed has arrived, as a partial read could cut it
    // short. For "port 40123\n", at is 0 and end is 10, so substr(5, 5) gives "40123".
    const auto end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) return false;
    port = out.substr(at + 5, end - at - 5);
    return true;
  });
  if (!up) {
    why = "the Python service did not start: " + s->process_->err();
    return nullptr;
  }
  s->port_ = static_cast<unsigned short>(std::stoi(port));
  return s;
}

PythonService::~PythonService() = default;

namespace {

// A port that nothing listens on now: nginx cannot be given port 0.
unsigned short freePort() {
  // Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
  // frees the port for the server but also for any other program, hence the repeated attempts in
  // the callers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A refused connection shows up in `ec` and gives false. The socket closes on return, so the
// probed server sees one connection that sends nothing.
bool accepts(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool acceptsAt(const std::string& path) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket s(io);
  boost::system::error_code ec;
  // Only the connect reports through `ec`: the endpoint's constructor throws when the path is too
  // long for a socket address.
  s.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
  return !ec;
}

// Runs `argv` to its end; false (the reason in `why`) when it fails.
bool runToEnd(const std::vector<std::string>& argv, std::string& why) {
  // The message below uses argv[1], so callers must pass at least a program and one argument.
  Process p(argv, {{"PATH", "/usr/bin:/bin"}});
  const int status = p.wait(30s);
  if (status == 0) return true;
  why = argv[0] + " " + argv[1] + " failed: " + p.err();
  return false;
}

}  // namespace

// Makes the authority, then the server's key and request, then signs the request with the
// authority. The && chain stops at the first step that fails, which leaves that step's message in
// `why`. `names` must not be empty, since its first entry becomes the server's common name.
bool makeCertificatesWithOpenSSL(const std::string& dir, const std::vector<std::string>& names,
                                 std::string& why) {
  const std::string openssl = findProgram({"/usr/bin/openssl", "openssl"});
  if (openssl.empty()) {
    why = "openssl is not installed (scripts/install-deps test installs it)";
    return false;
  }
  std::string alt;
  for (const auto& n : names) {
    const bool address = n.find_first_not_of("0123456789.:") == std::string::npos;
    alt += (alt.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + n;
  }
  // The names go in through this extension file at the signing step, because `openssl x509 -req`
  // does not by default carry extensions over from the request.
  writeFile(dir + "/server.ext", "subjectAltName=" + alt + "\n");
  return runToEnd({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/ca.key", "-out",
                   dir + "/ca.pem", "-days", "2", "-subj", "/CN=portwick test authority"},
                  why) &&
         runToEnd({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
                   "-subj", "/CN=" + names.front()},
                  why) &&
         runToEnd({openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
                   "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem",
                   "-days", "2", "-extfile", dir + "/server.ext"},
                  why);
}

std::unique_ptr<NginxServer> NginxServer::start(const std::string& root, std::string& why,
                                                const std::string& extra) {
  NginxOptions options;
  options.extra = extra;
  return start(root, why, options);
}

std::unique_ptr<NginxServer> NginxServer::start(const std::string& root, std::string& why,
                                                const NginxOptions& options) {
  const std::string nginx = findProgram({"/usr/sbin/nginx"});
  if (nginx.empty()) {
    why = "nginx is not installed (scripts/install-deps test installs it)";
    return nullptr;
  }
  std::unique_ptr<NginxServer> s(new NginxServer());
  const std::string& dir = s->dir_.path();
  // Another program may take the port between the choice and nginx's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // With a unix-domain socket this port is still picked, but nginx does not listen on it.
    s->port_ = freePort();
    std::string listen;
    const std::string more = options.listenOptions.empty() ? "" : " " + options.listenOptions;
    if (!options.unixSocket.empty()) {
      listen = "    listen unix:" + options.unixSocket + more + ";\n";
    } else if (!options.certFile.empty()) {
      listen = "    listen 127.0.0.1:" + std::to_string(s->port_) + " ssl" + more + ";\n" +
               "    ssl_certificate " + options.certFile + ";\n" +
               "    ssl_certificate_key " + options.keyFile + ";\n";
    } else {
      listen = "    listen 127.0.0.1:" + std::to_string(s->port_) + more + ";\n";
    }
    // The pid file, logs and temporary paths all point into the test's folder, since nginx's
    // built-in locations may not be writable for an ordinary user.
    writeFile(dir + "/nginx.conf",
              "worker_processes 1;\n"
              "pid " + dir + "/nginx.pid;\n"
              "error_log " + dir + "/error.log;\n"
              "events { worker_connections 256; }\n"
              "http {\n"
              "  include /etc/nginx/mime.types;\n"
              "  default_type application/octet-stream;\n"
              "  log_format plain '" + options.logFormat +
                  (options.logConnection ? " $connection" : "") + "';\n"
              "  access_log " + dir + "/access.log plain;\n"
              "  client_body_temp_path " + dir + "/body;\n"
              "  proxy_temp_path " + dir + "/proxy;\n"
              "  fastcgi_temp_path " + dir + "/fastcgi;\n"
              "  uwsgi_temp_path " + dir + "/uwsgi;\n"
              "  scgi_temp_path " + dir + "/scgi;\n"
              "  server {\n" + listen + "    root " + root + ";\n" + options.extra +
              "  }\n"
              "}\n");
    // "daemon off" keeps nginx as the direct child, so running() tells of nginx itself, and
    // "master_process off" leaves a single process with no separate worker to stop.
    s->process_ = std::make_unique<Process>(
        std::vector<std::string>{nginx, "-c", dir + "/nginx.conf", "-p", dir, "-g",
                                 "daemon off; master_process off;"},
        std::map<std::string, std::string>{});
    // Up to 500 tries 10 ms apart, about 5 seconds; the loop ends early when nginx exits, as it
    // does when it cannot bind its port.
    for (int i = 0; i < 500 && s->process_->running(); ++i) {
      if (options.unixSocket.empty() ? accepts(s->port_) : acceptsAt(options.unixSocket)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s->process_.reset();
  }
  why = "nginx did not start: " + readFile(dir + "/error.log");
  return nullptr;
}

// Members are destroyed in reverse order of declaration, so the Process goes before the folder
// that holds its configuration and logs.
NginxServer::~NginxServer() = default;

std::unique_ptr<HAProxyServer> HAProxyServer::start(const std::string& backend, std::string& why,
                                                    const std::string& bindOptions,
                                                    const std::string& logFormat) {
  const std::string haproxy = findProgram({"/usr/sbin/haproxy"});
  if (haproxy.empty()) {
    why = "haproxy is not installed (scripts/install-deps test installs it)";
    return nullptr;
  }
  std::unique_ptr<HAProxyServer> s(new HAProxyServer());
  const std::string config = s->dir_.path() + "/haproxy.cfg";
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = freePort();
    // The raw format writes log lines without a syslog header. `logFormat` lands inside double
    // quotes, so a quote in it must be escaped for HAProxy.
    writeFile(config,
              "global\n"
              "  log stdout format raw local0\n"
              "defaults\n"
              "  mode tcp\n"
              "  log global\n"
              "  timeout connect 5s\n"
              "  timeout client 60s\n"
              "  timeout server 60s\n"
              "frontend visitors\n"
              "  bind 127.0.0.1:" + std::to_string(s->port_) +
                  (bindOptions.empty() ? "" : " " + bindOptions) + "\n"
              "  log-format \"" + logFormat + "\"\n"
              "  default_backend service\n"
              "backend service\n"
              "  server local " + backend + "\n");
    // -db: in the foreground, its log on standard output.
    s->process_ = std::make_unique<Process>(std::vector<std::string>{haproxy, "-db", "-f", config},
                                            std::map<std::string, std::string>{});
    for (int i = 0; i < 500 && s->process_->running(); ++i) {
      if (accepts(s->port_)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before the reset, which discards the process and its output. A later attempt may still
    // succeed, so callers must judge by the returned pointer and not by whether `why` is empty.
    why = "haproxy did not start: " + s->process_->out() + s->process_->err();
    s->process_.reset();
  }
  return nullptr;
}

HAProxyServer::~HAProxyServer() = default;

// The match does not wait for a line feed, so the needle may be found before the rest of its line
// has arrived.
bool HAProxyServer::waitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  return process_->waitOutput(
      [&](const std::string& out, const std::string&) {
        return out.find(needle) != std::string::npos;
      },
      timeout);
}

std::unique_ptr<GunicornServer> GunicornServer::start(const std::string& app, std::string& why) {
  const std::string gunicorn = findProgram({"/usr/bin/gunicorn"});
  if (gunicorn.empty()) {
    why = "gunicorn is not installed (scripts/install-deps test installs it)";
    return nullptr;
  }
  std::unique_ptr<GunicornServer> s(new GunicornServer());
  const std::string& dir = s->dir_.path();
  // "service:app" below names this module and the object `app` in it; --chdir lets gunicorn import
  // it from the folder.
  writeFile(dir + "/service.py", app);
  s->socket_ = dir + "/service.sock";
  s->process_ = std::make_unique<Process>(
      std::vector<std::string>{gunicorn, "--bind", "unix:" + s->socket_, "--workers", "1",
                               "--chdir", dir, "--access-logfile", "-", "service:app"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  // Allows about 10 seconds, 1000 tries 10 ms apart. No second attempt is needed, as the socket
  // lies in this object's own folder and cannot clash over a port.
  for (int i = 0; i < 1000 && s->process_->running(); ++i) {
    if (acceptsAt(s->socket_)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "gunicorn did not start: " + s->process_->err();
  return nullptr;
}

GunicornServer::~GunicornServer() {
  // Its master stops its worker, which would otherwise hold the output open until it saw
  // the master gone.
  if (process_ && process_->running()) {
    process_->sendSignal(SIGTERM);
    process_->wait(10s);
  }
}

// nginx logs a request when it has finished with it, so a line may appear shortly after the client
// has read the response. No file yet reads as an empty log.
std::string NginxServer::accessLog() const {
  std::error_code ec;
  if (!fs::exists(dir_.path() + "/access.log", ec)) return {};
  return readFile(dir_.path() + "/access.log");
}

}  // namespace portwick::test
