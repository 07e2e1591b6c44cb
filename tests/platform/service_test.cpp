// What a service is made of, the same on every system, and the hooks between a command
// and the service runner.
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/command_control.hpp"

namespace portwick::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServiceSetupTest, Names) {
  for (const char* good : {"portwick", "web-1", "Game_Server.2", "a"}) {
    EXPECT_TRUE(isServiceName(good)) << good;
  }
  for (const char* bad : {"", ".hidden", "two words", "a\\b", "a/b", "caf\xc3\xa9", "x:y", "a*"}) {
    EXPECT_FALSE(isServiceName(bad)) << bad;
  }
  EXPECT_TRUE(isServiceName(std::string(64, 'x')));
  EXPECT_FALSE(isServiceName(std::string(65, 'x')));
}

TEST(ServiceSetupTest, FilesLiveInTheProgramDataFolder) {
  for (const char* programData : {"C:\\ProgramData", "C:\\ProgramData\\"}) {
    const ServiceFiles f = serviceFiles(programData, "web");
    EXPECT_EQ(f.programData, "C:\\ProgramData");
    EXPECT_EQ(f.folder, "C:\\ProgramData\\portwick");
    EXPECT_EQ(f.settings, "C:\\ProgramData\\portwick\\config.json");
    EXPECT_EQ(f.tunnels, "C:\\ProgramData\\portwick\\tunnels.toml");
    EXPECT_EQ(f.logs, "C:\\ProgramData\\portwick\\logs");
    EXPECT_EQ(f.eventLog, "C:\\ProgramData\\portwick\\logs\\web.jsonl");
    EXPECT_EQ(f.output, "C:\\ProgramData\\portwick\\logs\\web.log");
  }
}

TEST(ServiceSetupTest, CommandLineQuotesTheProgramAlways) {
  EXPECT_EQ(serviceCommandLine("C:\\Tools\\portwick.exe", "portwick",
                               {"start", "--config", "C:\\ProgramData\\portwick\\tunnels.toml"}),
            "\"C:\\Tools\\portwick.exe\" service run --name portwick start --config "
            "C:\\ProgramData\\portwick\\tunnels.toml");
  EXPECT_EQ(serviceCommandLine("C:\\Program Files\\portwick\\portwick.exe", "web",
                               {"start", "--config", "D:\\My Tunnels\\t.toml"}),
            "\"C:\\Program Files\\portwick\\portwick.exe\" service run --name web start "
            "--config \"D:\\My Tunnels\\t.toml\"");
  EXPECT_EQ(serviceCommandLine("C:\\p.exe", "game", {"minecraft", "25565", "--srv-name", ""}),
            "\"C:\\p.exe\" service run --name game minecraft 25565 --srv-name \"\"");
}

// What ChangeServiceConfig2W is given: SERVICE_FAILURE_ACTIONSW's reset period and
// actions, and SERVICE_FAILURE_ACTIONS_FLAG.
TEST(ServiceSetupTest, RecoveryRestartsTwiceADay) {
  const Recovery r = serviceRecovery();
  EXPECT_EQ(r.resetPeriod, std::chrono::seconds(86400));
  const std::vector<RecoveryAction> want{{RecoveryAction::Kind::Restart, 5000ms},
                                         {RecoveryAction::Kind::Restart, 5000ms},
                                         {RecoveryAction::Kind::None, 0ms}};
  EXPECT_EQ(r.actions, want);
  EXPECT_TRUE(r.onNonCrashFailures);
}

TEST(ServiceSetupTest, AccessListsOfTheFolders) {
  EXPECT_EQ(settingsFolderSDDL("LS"), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;LS)");
  EXPECT_EQ(logsFolderSDDL("LS"), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFWFXSD;;;LS)");
  EXPECT_EQ(settingsFolderSDDL("S-1-5-21-1-2-3-1001"),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;S-1-5-21-1-2-3-1001)");
  const std::pair<const char*, const char*> accounts[] = {
      {"NT AUTHORITY\\LocalService", "LS"},   {"nt authority\\localservice", "LS"},
      {"NT AUTHORITY\\Local Service", "LS"},  {"LocalService", "LS"},
      {"NT AUTHORITY\\NetworkService", "NS"}, {"LocalSystem", "SY"},
      {"NT AUTHORITY\\SYSTEM", "SY"},         {".\\alice", ""},
      {"EXAMPLE\\svc-portwick$", ""},
  };
  for (const auto& [account, sid] : accounts)
    EXPECT_EQ(wellKnownAccountSid(account), sid) << account;
}

#ifndef _WIN32
TEST(ServiceSetupTest, ElsewhereEveryCallPointsToTheSystemdUnits) {
  auto started = startService("portwick");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kNoServiceManager);
  auto served = runAsService("portwick", [](CommandControl&) { return 0; });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), kNoServiceManager);
}
#endif

TEST(CommandControlTest, RequestsReachTheHandlersInstalledNow) {
  int readies = 0, reloads = 0, stops = 0;
  CommandControl control([&] { ++readies; });
  control.requestReload();  // nobody listens yet: dropped
  {
    auto reload = control.onReload([&] { ++reloads; });
    control.requestReload();
    control.requestReload();
  }
  control.requestReload();  // the hook is gone
  EXPECT_EQ(reloads, 2);

  EXPECT_FALSE(control.isReady());
  control.ready();
  control.ready();
  EXPECT_EQ(readies, 1);
  EXPECT_TRUE(control.isReady());

  // A stop asked for before anyone listens is kept for the handler that comes.
  EXPECT_FALSE(control.stopRequested());
  control.requestStop();
  EXPECT_TRUE(control.stopRequested());
  auto stop = control.onStop([&] { ++stops; });
  EXPECT_EQ(stops, 1);
  control.requestStop();
  EXPECT_EQ(stops, 2);
}

TEST(CommandControlTest, NoHandlerRunsOnceItsHookIsGone) {
  // The runner's thread asks again and again while the command installs and drops its
  // handler: a handler never runs after its hook's end.
  CommandControl control;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    while (!done) control.requestReload();
  });
  for (int i = 0; i < 2000; ++i) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    {
      auto hook = control.onReload([alive] { EXPECT_TRUE(*alive); });
    }
    *alive = false;
  }
  done = true;
  runner.join();
}

}  // namespace
}  // namespace portwick::platform
