#include "setup/plan.hpp"

#include <algorithm>

namespace portwick::setup {

namespace {

const TunnelPlan* runningNamed(const std::vector<TunnelPlan>& plans, const std::string& name) {
  const auto it = std::find_if(plans.begin(), plans.end(),
                               [&](const TunnelPlan& p) { return p.run && p.name == name; });
  return it == plans.end() ? nullptr : &*it;
}

}  // namespace

PlanChanges compare(const std::vector<TunnelPlan>& running, const std::vector<TunnelPlan>& next) {
  PlanChanges out;
  for (const TunnelPlan& p : next) {
    if (!p.run) continue;
    const TunnelPlan* now = runningNamed(running, p.name);
    if (now == nullptr) {
      out.started.push_back(p.name);
    } else if (now->kind != p.kind || now->cfg != p.cfg) {
      out.restarted.push_back(p.name);
    } else {
      out.unchanged.push_back(p.name);
    }
  }
  for (const TunnelPlan& p : running) {
    if (p.run && runningNamed(next, p.name) == nullptr) out.stopped.push_back(p.name);
  }
  return out;
}

}  // namespace portwick::setup
