// A release-identity portwick, copied into a folder of its own, updating itself from a
// release host of the test's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/process.hpp"
#include "support/release_host.hpp"
#include "support/test_support.hpp"

namespace portwick {
namespace {

using namespace std::chrono_literals;
using test::Process;

const std::string kAsset = "portwick-linux-amd64";

class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    // This test identity reads its manifest URL and signing key from the environment.
    std::filesystem::copy_file(test::binaryPath("portwick-release-selfupdate"), exe);
    original = test::readFile(exe);
  }

  std::map<std::string, std::string> env() const {
    return {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home.path() + "/config"},
        {"SSL_CERT_FILE", host.caFile()},
        {"PORTWICK_TEST_MANIFEST_URL", host.url("/manifest.json")},
        {"PORTWICK_TEST_UPDATE_PUBKEY", key.publicKeyBase64()},
    };
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string notices(const std::string& tail) const {
    return "portwick update available: 1.1.9 -> 1.2.0\nportwick downloading update: " +
           host.url("/" + kAsset) + "\n" + tail;
  }

  std::string versionLines() const {
    return "portwick version: 1.1.9\ndefault api: https://portwick.example.com\n"
           "default control: control.portwick.example.com:9000\n"
           "default web: https://portwick.example.com\nupdate manifest: " +
           host.url("/manifest.json") + "\n";
  }

  test::ReleaseHost host;
  test::SigningKey key;
  test::TempDir home;
  test::TempDir dir;
  std::string exe = dir.path() + "/portwick";
  std::string original;
};

TEST_F(SelfUpdateTest, ReplacesItselfAndRunsTheNewProgramWithTheSameArguments) {
  // The "new release" shows how it was started.
  const std::string program =
      "#!/bin/sh\n"
      "echo \"pid $$\"\n"
      "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n"
      "echo \"PORTWICK_AUTO_UPDATED=$PORTWICK_AUTO_UPDATED\"\n"
      "echo \"HOME=$HOME\"\n";
  host.publish("1.2.0", kAsset, program, &key);

  Process p({exe, "http", "3000", "--token", "two words", ""}, env());
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(), notices("portwick update downloaded. Restarting with the new version...\n"
                             "portwick updated. Restarting...\n"));
  // The same process, now running the new program, with the arguments and the environment
  // it was given and the mark that keeps it from checking again.
  EXPECT_EQ(p.out(), fmt::format("pid {}\n[http]\n[3000]\n[--token]\n[two words]\n[]\n"
                                 "PORTWICK_AUTO_UPDATED=1\nHOME={}\n",
                                 p.pid(), home.path()));
  EXPECT_EQ(folder(), std::vector<std::string>{"portwick"});
  EXPECT_EQ(test::readFile(exe), program);
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SelfUpdateTest, TamperedReleaseIsRefusedAndTheCommandRuns) {
  host.publish("1.2.0", kAsset, "#!/bin/sh\necho genuine\n", &key);
  const std::string tampered = "#!/bin/sh\necho tampered\n";
  host.setReply("/" + kAsset, test::Reply::text(tampered));

  Process p({exe, "version"}, env());
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(), notices(fmt::format("auto-update skipped: sha256 of downloaded {} is {}, "
                                         "release manifest says {}\n",
                                         kAsset, test::sha256Hex(tampered),
                                         test::sha256Hex("#!/bin/sh\necho genuine\n"))));
  EXPECT_EQ(p.out(), versionLines());
  EXPECT_EQ(folder(), std::vector<std::string>{"portwick"});
  EXPECT_TRUE(test::readFile(exe) == original) << "the program file was changed";
}

TEST_F(SelfUpdateTest, NewProgramThatCannotStartLeavesTheCommandToTheOldOne) {
  // Genuine, signed, installed, but not something the system can run.
  host.publish("1.2.0", kAsset, "not a program\n", &key);

  Process p({exe, "version"}, env());
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(), notices("portwick update downloaded. Restarting with the new version...\n"
                             "portwick updated. Restarting...\n"
                             "portwick restart failed: exec " +
                             exe + ": Exec format error\n"));
  EXPECT_EQ(p.out(), versionLines());
  EXPECT_EQ(folder(), std::vector<std::string>{"portwick"});
}

}  // namespace
}  // namespace portwick
