/*
 * Checks how a running set of tunnel plans is compared with a new one, and the line that reports
 * the result. One test builds both sets with the same helper and passes them to compare, which
 * sorts the names into started, restarted, unchanged and stopped. The other fills in such a result
 * by hand and checks the text that reloadSummary makes of it. Neither test starts a tunnel.
 */
#include "setup/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/runner.hpp"

namespace portwick::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TunnelPlan plan(std::string name, std::string local, bool run = true) {
  TunnelPlan p;
  p.name = std::move(name);
  p.kind = "http";
  p.cfg.Proto = "http";
  p.cfg.LocalAddr = std::move(local);
  p.cfg.ServerAddr = "127.0.0.1:9000";
  p.cfg.Token = "t";
  p.run = run;
  return p;
}

// A tunnel is untouched only when nothing of its plan changed; one that is not to run
// counts as absent.
TEST(PlanTest, ComparesByNameAndWholePlan) {
  const std::vector<TunnelPlan> running = {plan("a", "127.0.0.1:1"), plan("b", "127.0.0.1:2"),
                                           plan("c", "127.0.0.1:3"), plan("d", "127.0.0.1:4"),
                                           plan("idle", "127.0.0.1:5", false)};
  // The new d differs from the running one in its token alone, and the new a in kind and protocol;
  // a matching name and local address do not save either from a restart.
  TunnelPlan otherToken = plan("d", "127.0.0.1:4");
  otherToken.cfg.Token = "new";
  TunnelPlan otherKind = plan("a", "127.0.0.1:1");
  otherKind.kind = "tcp";
  otherKind.cfg.Proto = "tcp";
  const PlanChanges changes =
      compare(running, {plan("e", "127.0.0.1:6"), otherKind, plan("b", "127.0.0.1:2"),
                        plan("c", "127.0.0.1:3", false), otherToken, plan("idle", "127.0.0.1:5")});
  EXPECT_THAT(changes.started, ElementsAre("e", "idle"));
  EXPECT_THAT(changes.restarted, ElementsAre("a", "d"));
  EXPECT_THAT(changes.unchanged, ElementsAre("b"));
  EXPECT_THAT(changes.stopped, ElementsAre("c"));

  // idle is in both sets but runs in neither, so no list names it, not even unchanged.
  const PlanChanges same = compare(running, running);
  EXPECT_THAT(same.unchanged, ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(same.started, IsEmpty());
  EXPECT_THAT(same.stopped, IsEmpty());
  EXPECT_THAT(same.restarted, IsEmpty());
}

TEST(PlanTest, AReloadSaysWhatChanged) {
  EXPECT_EQ(reloadSummary({.started = {"db"},
                           .stopped = {"old", "older"},
                           .restarted = {"web"},
                           .unchanged = {"a", "b"}}),
            "portwick: reloaded: started db; stopped old, older; restarted web; 2 unchanged\n");
  // An empty list leaves out its whole part, separator included.
  EXPECT_EQ(reloadSummary({.unchanged = {"a"}}), "portwick: reloaded: 1 unchanged\n");
}

}  // namespace
}  // namespace portwick::setup
