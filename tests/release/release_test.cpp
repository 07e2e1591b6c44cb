// scripts/release end to end: two releases made with one key, the older program updating
// itself to the newer from a release host of the test's own, and what must stop it. The
// programs are linked from this build's objects (--from-build); scripts/check-reproducible
// makes real release builds from two clones and compares them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "support/process.hpp"
#include "support/release_host.hpp"
#include "support/test_support.hpp"
#include "update/manifest.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::Process;
using ::testing::HasSubstr;

const std::string kAsset = "portwick-linux-amd64";
const std::string kSource = PORTWICK_SOURCE_DIR;
const std::string kBuild = PORTWICK_BUILD_DIR;
// Linking a program from the build's objects, the package and lintian's look at it.
constexpr auto kReleaseTime = 5min;

std::map<std::string, std::string> toolEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"PATH", std::getenv("PATH")},
                                            {"HOME", std::getenv("HOME")}};
  env.merge(extra);
  return env;
}

// `argv` with its program looked up in PATH, as a shell would.
std::vector<std::string> inPath(std::vector<std::string> argv) {
  if (argv[0].find('/') != std::string::npos) return argv;
  std::string_view dirs = std::getenv("PATH");
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, end)) + "/" + argv[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      argv[0] = candidate;
      break;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return argv;
}

// Runs a tool to its end; fails the test (with its output) unless it exits 0. Its error
// output goes to `err` when given.
std::string run(const std::vector<std::string>& argv,
                std::map<std::string, std::string> env = toolEnv(),
                std::chrono::milliseconds timeout = 2min, std::string* err = nullptr) {
  Process p(inPath(argv), std::move(env));
  const int status = p.wait(timeout);
  EXPECT_EQ(status, 0) << fmt::format("{}", fmt::join(argv, " ")) << "\n" << p.out() << p.err();
  if (err != nullptr) *err = p.err();
  return p.out();
}

std::string makeKey(const std::string& path) {
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
  return path;
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Both releases are made once for every test here: 1.0.0 looks for updates on the
  // host, and 1.1.0 is what the host serves.
  static void SetUpTestSuite() {
    host_ = new test::ReleaseHost;
    work_ = new test::TempDir;
    key_ = makeKey(work_->path() + "/release.pem");
    // The builder of 1.1.0 is logged in to a development server, and says so in the
    // environment too: none of it may reach the release.
    const std::string builder = work_->path() + "/builder-config";
    std::filesystem::create_directories(builder + "/portwick");
    test::writeFile(builder + "/portwick/config.json",
                    R"({"api_url":"http://builder-stored.example.com:8080",)"
                    R"("server_addr":"builder-stored.example.com:9000","token":"t"})");
    const auto builderEnv = toolEnv(
        {{"XDG_CONFIG_HOME", builder}, {"PORTWICK_SERVER", "builder-env.example.com:9000"}});
    for (const char* version : {"1.0.0", "1.1.0"}) {
      run(releaseCommand(version, work_->path() + "/out"),
          std::string(version) == "1.1.0" ? builderEnv : toolEnv(), kReleaseTime, &releaseLog_);
    }
    serve(manifestOf("1.1.0"));
  }
  static void TearDownTestSuite() {
    delete host_;
    delete work_;
  }

  static std::vector<std::string> releaseCommand(const std::string& version,
                                                 const std::string& out) {
    // The tree under test may hold changes not yet committed.
    return {kSource + "/scripts/release",
            version,
            "--base-url",
            host_->url("/" + version),
            "--manifest-url",
            host_->url("/manifest.json"),
            "--key",
            key_,
            "--out",
            out,
            "--from-build",
            kBuild,
            "--allow-dirty"};
  }
  static std::string released(const std::string& version, const std::string& name) {
    return work_->path() + "/out/" + version + "/" + name;
  }
  static std::string manifestOf(const std::string& version) {
    return test::readFile(released(version, "portwick-manifest.json"));
  }
  static void serve(const std::string& manifest) {
    host_->setManifest(manifest);
    host_->setReply("/1.1.0/" + kAsset,
                    test::Reply::text(test::readFile(released("1.1.0", kAsset))));
  }
  void TearDown() override { serve(manifestOf("1.1.0")); }

  // The 1.0.0 program, installed in `folder`.
  static std::string install1_0_0(const std::string& folder) {
    const std::string exe = folder + "/portwick";
    std::filesystem::copy_file(released("1.0.0", kAsset), exe,
                               std::filesystem::copy_options::overwrite_existing);
    return exe;
  }
  std::map<std::string, std::string> userEnv() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.path() + "/config"},
            {"SSL_CERT_FILE", host_->caFile()}};
  }

  static test::ReleaseHost* host_;
  static test::TempDir* work_;
  static std::string key_;
  static std::string releaseLog_;  // what the script said making 1.1.0 (lintian's findings)
  test::TempDir home;
  test::TempDir dir;
};

test::ReleaseHost* ReleaseTest::host_ = nullptr;
test::TempDir* ReleaseTest::work_ = nullptr;
std::string ReleaseTest::key_;
std::string ReleaseTest::releaseLog_;

std::string procFile(int pid, const char* name) {
  return test::readFile(fmt::format("/proc/{}/{}", pid, name));
}

TEST_F(ReleaseTest, OneZeroZeroBecomesOneOneZeroInTheSameProcess) {
  const std::string exe = install1_0_0(dir.path());
  // A tunnel command keeps running (it retries a control server that is not there), so
  // the process can be looked at once the new program has taken over.
  const std::vector<std::string> args = {exe,         "tcp",      "25565",      "--token",
                                         "two words", "--server", "127.0.0.1:1"};
  Process p(args, userEnv());
  ASSERT_TRUE(p.waitOutput(
      [](const std::string& out, const std::string&) {
        return out.find("control connection lost") != std::string::npos;
      },
      30s))
      << p.err() << p.out();
  EXPECT_THAT(p.err(), HasSubstr("portwick update available: 1.0.0 -> 1.1.0\n"
                                 "portwick downloading update: " +
                                 host_->url("/1.1.0/" + kAsset) +
                                 "\nportwick update downloaded. Restarting with the new "
                                 "version...\nportwick updated. Restarting...\n"));
  // The process the test started now runs the 1.1.0 program, with the same arguments.
  const std::string newer = test::readFile(released("1.1.0", kAsset));
  EXPECT_TRUE(test::readFile(exe) == newer) << "the program file is not 1.1.0";
  EXPECT_TRUE(procFile(p.pid(), "exe") == newer) << "the process does not run 1.1.0";
  std::string cmdline;
  for (const auto& a : args) cmdline += a + '\0';
  EXPECT_EQ(procFile(p.pid(), "cmdline"), cmdline);
  EXPECT_THAT(procFile(p.pid(), "environ"),
              HasSubstr(std::string("PORTWICK_AUTO_UPDATED=1") + '\0'));
  p.kill();

  // And it says so.
  Process v({exe, "version"}, userEnv());
  ASSERT_EQ(v.wait(), 0) << v.err();
  EXPECT_THAT(v.out(), ::testing::StartsWith("portwick version: 1.1.0\n"));
  EXPECT_EQ(v.err(), "");
}

TEST_F(ReleaseTest, WhatTheUpdaterMustRefuseLeavesOneZeroZero) {
  const std::string writer = kBuild + "/portwick-release-manifest";
  const std::string other = makeKey(dir.path() + "/other.pem");
  // The same asset, described by a manifest that the tool writes with other values.
  const auto manifest = [&](const std::string& version, const std::string& key) {
    const std::string out = dir.path() + "/manifest-" + version + ".json";
    run({writer, "write", "--version", version, "--base-url", host_->url("/1.1.0"), "--key", key,
         "--out", out, released("1.1.0", kAsset)});
    return test::readFile(out);
  };
  struct Case {
    const char* what;
    std::string manifest;
    std::string asset;  // served in place of the 1.1.0 program when not empty
    const char* says;   // in the error output; empty: nothing at all
  };
  const Case cases[] = {
      {"tampered asset", manifestOf("1.1.0"), "#!/bin/sh\necho tampered\n",
       "auto-update skipped: sha256 of downloaded portwick-linux-amd64 is "},
      {"signed with another key", manifest("1.1.0", other), "",
       "auto-update skipped: signature of downloaded portwick-linux-amd64 does not verify "
       "with the release key"},
      {"an older version", manifest("0.9.0", key_), "", ""},
      {"the same version", manifest("1.0.0", key_), "", ""},
  };
  for (const Case& c : cases) {
    test::TempDir installed;
    const std::string exe = install1_0_0(installed.path());
    serve(c.manifest);
    if (!c.asset.empty()) host_->setReply("/1.1.0/" + kAsset, test::Reply::text(c.asset));
    Process p({exe, "version"}, userEnv());
    ASSERT_EQ(p.wait(), 0) << c.what << ": " << p.err();
    EXPECT_THAT(p.out(), ::testing::StartsWith("portwick version: 1.0.0\n")) << c.what;
    if (c.says[0] == '\0') {
      EXPECT_EQ(p.err(), "") << c.what;
    } else {
      EXPECT_THAT(p.err(), HasSubstr(c.says)) << c.what;
    }
    EXPECT_TRUE(test::readFile(exe) == test::readFile(released("1.0.0", kAsset))) << c.what;
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.path()), {}), 1)
        << c.what;
  }
}

TEST_F(ReleaseTest, TheReleaseFolderAndThePackage) {
  const std::string folder = work_->path() + "/out/1.1.0";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SHA256SUMS", kAsset, "portwick-manifest.json",
                                             "portwick_1.1.0_amd64.deb"}));
  run({"sh", "-c", "cd '" + folder + "' && sha256sum --check --strict SHA256SUMS"});

  auto manifest = update::decodeManifest(manifestOf("1.1.0"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "1.1.0");
  EXPECT_EQ(manifest->Assets[kAsset], host_->url("/1.1.0/" + kAsset));
  EXPECT_EQ(manifest->SHA256[kAsset], test::sha256Hex(test::readFile(released("1.1.0", kAsset))));
  EXPECT_EQ(manifest->Signatures.size(), 1u);

  // The package holds the very program that was released, its man page and copyright.
  const std::string deb = folder + "/portwick_1.1.0_amd64.deb";
  const std::string info = run({"dpkg-deb", "--field", deb, "Package", "Version", "Architecture"});
  EXPECT_EQ(info, "Package: portwick\nVersion: 1.1.0\nArchitecture: amd64\n");
  EXPECT_THAT(run({"dpkg-deb", "--field", deb, "Depends"}), HasSubstr("libcurl4"));
  const std::string root = dir.path() + "/root";
  run({"dpkg-deb", "--extract", deb, root});
  EXPECT_TRUE(test::readFile(root + "/usr/bin/portwick") ==
              test::readFile(released("1.1.0", kAsset)));
  struct stat st {};
  ASSERT_EQ(stat((root + "/usr/bin/portwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string page =
      run({"sh", "-c", "gzip -dc '" + root + "/usr/share/man/man1/portwick.1.gz'"});
  EXPECT_THAT(page, HasSubstr(".TH PORTWICK 1 "));
  EXPECT_THAT(page, HasSubstr("\"portwick 1.1.0\""));
  EXPECT_THAT(page, HasSubstr("\\fB\\-srv\\-name\\fR"));
  EXPECT_THAT(page, HasSubstr(".SH RUNNING AS A SERVICE\n"));
  EXPECT_THAT(page, HasSubstr(".SH FILES\n"));
  EXPECT_THAT(page, HasSubstr(".SH \"WHAT TO EXPECT\"\n"));
  EXPECT_THAT(page, HasSubstr("\\fBPORTWICK_INSPECT\\fR"));
  EXPECT_THAT(page, HasSubstr(".SH \"TUNNELS FILE\"\n"));
  EXPECT_THAT(
      page, HasSubstr(".SS \"portwick start and portwick config check\"\n.TP\n\\fB\\-config\\fR"));
  EXPECT_THAT(page, HasSubstr("portwick start [\\fIname\\fR...] [\\-\\-config \\fIfile\\fR]\n"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("..TP"))) << "each macro on a line of its own";
  // The release's own defaults, never the builder's.
  EXPECT_THAT(page, HasSubstr("control.portwick.example.com:9000"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("builder")));
  EXPECT_TRUE(std::filesystem::exists(root + "/usr/share/doc/portwick/copyright"));
}

// The man page as man-db reads it: its whatis line, nothing for the formatter to warn
// about, no markup left in the text, no line wider than the terminal, and a synopsis that
// names each value as OPTIONS does instead of showing example addresses.
TEST_F(ReleaseTest, TheManPageReadsCleanly) {
  const std::string deb = work_->path() + "/out/1.1.0/portwick_1.1.0_amd64.deb";
  const std::string root = dir.path() + "/root";
  run({"dpkg-deb", "--extract", deb, root});
  const std::string page = root + "/usr/share/man/man1/portwick.1.gz";
  EXPECT_EQ(run({"lexgrog", page}),
            page +
                ": \"portwick - make a local HTTP, TCP or UDP service reachable from the "
                "internet\"\n");
  std::string warnings;
  const std::string text =
      run({"man", "--warnings", "-E", "UTF-8", "-P", "cat", "-l", page},
          toolEnv({{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}}), 2min, &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_THAT(text, HasSubstr("PORTWICK_METRICS"));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::Not(::testing::ContainsRegex(R"(\.(TP|PP|SH|SS|IP|nf|fi|br)\b)")))
        << "markup in the text";
    // Columns, not bytes: the formatter's hyphens are three bytes each.
    const auto columns =
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(columns, 80) << line;
  }
  const auto from = text.find("SYNOPSIS\n");
  const auto to = text.find("\nDESCRIPTION\n");
  ASSERT_LT(from, to) << text;
  const std::string synopsis = text.substr(from, to - from);
  EXPECT_THAT(synopsis, HasSubstr("portwick login [--token token] [--web-url url] [--api-url url]\n"
                                  "           [--server host:port]\n"));
  EXPECT_THAT(synopsis, HasSubstr("portwick tcp port [--server host:port] [--token token]\n"));
  for (const char* address : {"127.0.0.1", "example.com", "://"}) {
    EXPECT_THAT(synopsis, ::testing::Not(HasSubstr(address))) << synopsis;
  }
}

// The services in the package, as systemd and lintian read them.
TEST_F(ReleaseTest, ThePackageRunsTunnelsAsAService) {
  const std::string deb = work_->path() + "/out/1.1.0/portwick_1.1.0_amd64.deb";
  const std::string root = dir.path() + "/root";
  const std::string control = dir.path() + "/control";
  run({"dpkg-deb", "--extract", deb, root});
  run({"dpkg-deb", "--control", deb, control});
  const std::string unitFile = root + "/usr/lib/systemd/system/portwick@.service";
  const std::string fileUnit = root + "/usr/lib/systemd/system/portwick.service";
  const struct {
    std::string path;
    unsigned mode;
  } files[] = {
      {unitFile, 0644},
      {fileUnit, 0644},
      {root + "/usr/share/doc/portwick/examples/web.conf", 0644},
      {root + "/usr/share/doc/portwick/examples/tunnels.toml", 0644},
      {control + "/postinst", 0755},
      {control + "/prerm", 0755},
      {control + "/postrm", 0755},
  };
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(stat(f.path.c_str(), &st), 0) << f.path << " is not in the package";
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(root + "/etc/portwick"));
  EXPECT_THAT(run({"dpkg-deb", "--field", deb, "Depends"}), HasSubstr(", adduser, procps"));

  // The services run as the user that the package adds, and removes on purge; both tell the
  // service manager when they are ready, and the file's reloads.
  for (const std::string& unitPath : {unitFile, fileUnit}) {
    const std::string unit = test::readFile(unitPath);
    const std::string key = "\nUser=";
    const auto at = unit.find(key);
    ASSERT_NE(at, std::string::npos) << unit;
    const auto from = at + key.size();
    const std::string name = unit.substr(from, unit.find('\n', from) - from);
    EXPECT_THAT(test::readFile(control + "/postinst"),
                ::testing::ContainsRegex("\n *adduser --system [^\n]* " + name + "\n"));
    EXPECT_THAT(test::readFile(control + "/postrm"),
                ::testing::ContainsRegex("\n *deluser --system [^\n]* " + name + "\n"));
    EXPECT_THAT(unit, HasSubstr("\nType=notify\n")) << unitPath;
  }
  EXPECT_THAT(test::readFile(fileUnit),
              HasSubstr("\nExecStart=/usr/bin/portwick start --config /etc/portwick/tunnels.toml\n"
                        "ExecReload=/bin/kill -HUP $MAINPID\n"));

  // systemd reads the unit in the package's tree (the program it starts, the man page it
  // names) beside this machine's targets. It only warns about what it does not understand,
  // so nothing at all may be said.
  // A stand-in for the system's kill(1), which the reload runs.
  std::filesystem::create_directories(root + "/etc/systemd/system");
  std::filesystem::create_directories(root + "/bin");
  test::writeFile(root + "/bin/kill", "#!/bin/sh\n");
  std::filesystem::permissions(root + "/bin/kill", std::filesystem::perms(0755));
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/systemd/system")) {
    if (e.path().extension() != ".target") continue;
    std::filesystem::copy_file(e.path(),
                               root + "/etc/systemd/system/" + e.path().filename().string());
  }
  Process verify(inPath({"systemd-analyze", "verify", "--root=" + root, "portwick.service",
                         "portwick@web.service"}),
                 toolEnv({{"MANPATH", root + "/usr/share/man"}}));
  EXPECT_EQ(verify.wait(1min), 0);
  EXPECT_EQ(verify.out() + verify.err(), "");
  // Their hardening as systemd scores it: an exposure of 1.2 of 10; above 1.5, some was lost.
  for (const char* service : {"portwick.service", "portwick@web.service"}) {
    Process security(inPath({"systemd-analyze", "security", "--offline=true", "--threshold=15",
                             "--root=" + root, service}),
                     toolEnv());
    EXPECT_EQ(security.wait(1min), 0) << service << "\n" << security.out() << security.err();
  }

  // lintian finds in the package what it found before the service, and nothing more.
  std::vector<std::string> findings;
  std::istringstream log(releaseLog_);
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("E: ") || line.starts_with("W: ")) findings.push_back(line);
  }
  EXPECT_EQ(
      findings,
      (std::vector<std::string>{"W: portwick: uses-dpkg-database-directly [usr/bin/portwick]"}))
      << releaseLog_;
}

TEST_F(ReleaseTest, RefusesWhatCannotBeAReleaseBeforeBuilding) {
  const std::string script = kSource + "/scripts/release";
  const std::string url = "https://127.0.0.1:1/x";
  // A code signing certificate for the Windows program, with its password.
  const std::string cert = dir.path() + "/cert.p12";
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       dir.path() + "/key.pem", "-out", dir.path() + "/cert.pem", "-days", "2", "-subj",
       "/CN=signer", "-addext", "extendedKeyUsage=codeSigning"});
  run({"openssl", "pkcs12", "-export", "-inkey", dir.path() + "/key.pem", "-in",
       dir.path() + "/cert.pem", "-out", cert, "-passout", "pass:right"});
  struct Case {
    std::vector<std::string> args;
    std::string says;
    std::map<std::string, std::string> env = {};
  };
  const std::map<std::string, std::string> right{{"PORTWICK_WINDOWS_CERT_PASSWORD", "right"}};
  const Case cases[] = {
      {{"1.2", "--base-url", url}, "\"1.2\" is not a version the updater reads"},
      {{"v1.2.0", "--base-url", url}, "\"v1.2.0\" is not a version the updater reads"},
      {{"1.2.0-rc1", "--base-url", url}, "\"1.2.0-rc1\" is not a version the updater reads"},
      {{"1.2.0"}, "--base-url is required"},
      {{"1.2.0", "--base-url", "http://example.com/x"}, "--base-url must be an https:// address"},
      {{"1.2.0", "--base-url", url, "--key", script}, "is not an Ed25519 private key"},
      {{"1.1.0", "--base-url", url, "--out", work_->path() + "/out", "--allow-dirty"},
       "/out/1.1.0 exists already"},
      {{"1.2.0", "--base-url", url, "--windows-cert", cert, "--linux-only"},
       "--windows-cert signs the Windows program, which --linux-only and --from-build leave out",
       right},
      {{"1.2.0", "--base-url", url, "--windows-cert", cert, "--from-build", kBuild},
       "--windows-cert signs the Windows program, which --linux-only and --from-build leave out",
       right},
      {{"1.2.0", "--base-url", url, "--windows-cert", dir.path() + "/none.p12"},
       "cannot read the signing certificate " + dir.path() + "/none.p12",
       right},
      {{"1.2.0", "--base-url", url, "--windows-cert", cert},
       "PORTWICK_WINDOWS_CERT_PASSWORD is not set: it holds the password of " + cert},
      {{"1.2.0", "--base-url", url, "--windows-cert", cert},
       cert + " does not open with PORTWICK_WINDOWS_CERT_PASSWORD",
       {{"PORTWICK_WINDOWS_CERT_PASSWORD", "wrong"}}},
      {{"1.2.0", "--base-url", url, "--timestamp-url", "http://tsa.example.com"},
       "--timestamp-url countersigns the signature that --windows-cert makes"},
      {{"1.2.0", "--base-url", url, "--windows-cert", cert, "--timestamp-url", "tsa.example.com"},
       "--timestamp-url must be an http:// or https:// address",
       right},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, toolEnv(c.env));
    EXPECT_EQ(p.wait(), 1) << c.says;
    EXPECT_THAT(p.err(), ::testing::StartsWith("release: ")) << c.says;
    EXPECT_THAT(p.err(), HasSubstr(c.says));
  }

  // A tree with changes not committed: a repository of its own holding the script.
  const std::string repo = dir.path() + "/repo";
  std::filesystem::create_directories(repo + "/scripts");
  std::filesystem::copy_file(script, repo + "/scripts/release");
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"});
    run(args);
  };
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-qm", "the script"});
  test::writeFile(repo + "/new.txt", "not committed\n");
  Process p({repo + "/scripts/release", "1.2.0", "--base-url", url}, toolEnv());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(),
            "release: the working tree has changes that are not committed; commit or stash "
            "them first\n");
}

}  // namespace
}  // namespace portwick
