#include "setup/tunnel_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "common/tasks.hpp"

namespace portwick::setup {

namespace asio = boost::asio;

namespace {

// Runs `f` on the loop of `ex`: at once when the caller is there already (`here`: a
// tunnel on the set's loop), else posted.
void runOn(const asio::any_io_executor& ex, bool here, std::function<void()> f) {
  if (here) {
    f();
  } else {
    asio::post(ex, std::move(f));
  }
}

}  // namespace

struct TunnelSet::Running {
  TunnelPlan plan;
  std::size_t loop = 0;  // of the pool
  asio::any_io_executor ex;
  std::unique_ptr<tunnel::Client> client;
  std::shared_ptr<observe::EventLog> log;
  observe::TunnelView view;
  // The session's loop, the one task of its group: cancelling it stops the tunnel. Declared
  // last, so it goes first.
  std::unique_ptr<TaskGroup> session;
};

std::shared_ptr<TunnelSet> TunnelSet::create(asio::any_io_executor ex, http::Client& web,
                                             SetOptions options) {
  return std::shared_ptr<TunnelSet>(new TunnelSet(std::move(ex), web, std::move(options)));
}

TunnelSet::TunnelSet(asio::any_io_executor ex, http::Client& web, SetOptions options)
    : ex_(std::move(ex)),
      web_(web),
      options_(std::move(options)),
      out_(options_.out),
      pool_(std::make_unique<LoopPool>(ex_, web_, options_.loops)) {}

// The pool's loops end before anything that runs on them goes.
TunnelSet::~TunnelSet() { pool_->stop(); }

std::optional<Error> TunnelSet::startShared(const SharedPlan& shared) {
  shared_ = shared;
  if (shared.log) {
    auto out = observe::openEventLog(ex_, *shared.log, shared.logSource);
    if (!out) return std::move(out).error();
    logOut_ = std::move(*out);
  }
  if (shared.metrics) {
    auto started = observe::MetricsServer::start(ex_, *shared.metrics, board_);
    if (!started) return std::move(started).error();
    metrics_ = std::move(*started);
    fmt::print(options_.err, "portwick metrics: {}\n", metrics_->url());
    std::fflush(options_.err);
  }
  if (shared.inspect) {
    auto started = inspect::Inspector::start(ex_, shared.inspect->address, inspect::kServerLimits,
                                             shared.inspect->alternatives);
    if (!started) return std::move(started).error();
    inspector_ = std::move(*started);
    fmt::print(options_.err, "portwick inspector: {}\n", inspector_->openURL());
    std::fflush(options_.err);
  }
  return std::nullopt;
}

std::shared_ptr<TunnelSet::Running> TunnelSet::find(std::string_view name) const {
  for (const auto& r : running_) {
    if (r->plan.name == name) return r;
  }
  return nullptr;
}

tunnel::Client* TunnelSet::client(std::string_view name) const {
  auto r = find(name);
  return r ? r->client.get() : nullptr;
}

std::optional<std::size_t> TunnelSet::loopOf(std::string_view name) const {
  auto r = find(name);
  return r ? std::optional<std::size_t>(r->loop) : std::nullopt;
}

std::vector<TunnelPlan> TunnelSet::plans() const {
  std::vector<TunnelPlan> out;
  for (const auto& r : running_) out.push_back(r->plan);
  return out;
}

void TunnelSet::start(const TunnelPlan& plan) {
  auto r = std::make_shared<Running>();
  r->plan = plan;
  r->loop = pool_->join();
  const LoopPool::Loop loop = pool_->at(r->loop);
  r->ex = loop.executor;
  // Made here, and touched on its own loop only once it is handed over below.
  r->client = std::make_unique<tunnel::Client>(r->ex, plan.cfg, options_.timings, out_,
                                               options_.nameLines ? plan.name + ": " : "",
                                               options_.attachDomain, &loop.web);
  // The log first, so that it hears everything; then what the board shows.
  if (logOut_) {
    r->log = observe::eventLogTo(logOut_, plan.name, shared_.keepQuery);
    r->client->observeEvents(r->log);
  }
  // What the set hears of its tunnels, it hears on its own loop: a tunnel's status (what
  // the board, the agent API and the service manager read) is kept there.
  std::weak_ptr<TunnelSet> weak = weak_from_this();
  const bool home = r->loop == 0;
  r->view = observe::watchTunnel(
      *r->client, plan.name, plan.kind,
      [weak, name = plan.name] {
        if (auto self = weak.lock(); self && self->onChange_) self->onChange_(name);
      },
      home ? std::nullopt : std::optional<asio::any_io_executor>(ex_));
  if (inspector_ && plan.cfg.Proto == "http") {
    r->client->observeExchanges(inspector_->forTunnel(plan.name, plan.cfg.LocalAddr));
  }
  r->session = std::make_unique<TaskGroup>(r->ex, [weak, ex = ex_, home,
                                                   name = plan.name](const std::string& what) {
    runOn(ex, home, [weak, e = Error(fmt::format("internal error: tunnel {}: {}", name, what))] {
      if (auto self = weak.lock(); self && self->onFailure_) self->onFailure_(e);
    });
  });
  runOn(r->ex, home, [r] {
    r->session->spawn([](tunnel::Client& c) -> asio::awaitable<void> {
      co_await c.loop();  // ends only when cancelled
    }(*r->client));
  });
  running_.push_back(std::move(r));
}

void TunnelSet::stop(const std::shared_ptr<Running>& r) {
  std::erase(running_, r);
  pool_->leave(r->loop);
  r->view.status->stop();
  retiring_.push_back(r);
  // On the tunnel's loop, after whatever it was doing there. Once its session's loop has
  // ended, its exchanges and TCP pairs run to their end; then it goes, on its own loop.
  std::weak_ptr<TunnelSet> weak = weak_from_this();
  const bool home = r->loop == 0;
  runOn(r->ex, home, [weak, ex = ex_, home, r = std::weak_ptr<Running>(r)] {
    auto running = r.lock();
    if (!running) return;
    if (running->log) running->log->stopped();
    running->session->cancelAll();
    running->session->whenEmpty([weak, ex, home, r] {
      auto running = r.lock();
      if (!running) return;
      running->client->whenIdle([weak, ex, home, r] {
        runOn(ex, home, [weak, home, r] {
          auto self = weak.lock();
          auto running = r.lock();
          if (!self || !running) return;
          std::erase(self->retiring_, running);
          if (!home) {
            const asio::any_io_executor loop = running->ex;
            asio::post(loop, [gone = std::move(running)] {});
          }
        });
      });
    });
  });
}

PlanChanges TunnelSet::apply(const std::vector<TunnelPlan>& plans) {
  PlanChanges changes = compare(this->plans(), plans);
  for (const auto& name : changes.stopped) stop(find(name));
  for (const auto& name : changes.restarted) stop(find(name));
  for (const TunnelPlan& p : plans) {
    if (!p.run) continue;
    if (std::find(changes.unchanged.begin(), changes.unchanged.end(), p.name) ==
        changes.unchanged.end()) {
      start(p);
    }
  }
  // In the plan's order, running or not.
  std::vector<std::shared_ptr<Running>> ordered;
  std::vector<observe::TunnelView> views;
  for (const TunnelPlan& p : plans) {
    if (auto r = p.run ? find(p.name) : nullptr) {
      ordered.push_back(r);
      views.push_back(r->view);
    } else if (const auto* was = board_->find(p.name); was && !was->running()) {
      views.push_back(*was);  // stopped already, since then
    } else {
      views.push_back(observe::stoppedTunnel(p.name, p.kind, p.cfg.LocalAddr));
    }
  }
  running_ = std::move(ordered);
  board_->set(std::move(views));
  return changes;
}

bool TunnelSet::flush(std::chrono::milliseconds timeout) {
  const bool lines = out_.flush(timeout);
  const bool log = !logOut_ || logOut_->flush(timeout);
  return lines && log;
}

}  // namespace portwick::setup
