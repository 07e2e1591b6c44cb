#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "http/client.hpp"
#include "inspect/inspector.hpp"
#include "observe/event_log.hpp"
#include "observe/log_output.hpp"
#include "observe/metrics_server.hpp"
#include "observe/tunnel_board.hpp"
#include "setup/loop_pool.hpp"
#include "setup/plan.hpp"
#include "tunnel/session.hpp"
#include "tunnel/status_output.hpp"

namespace portwick::setup {

struct SetOptions {
  // Each status line of a tunnel starts with its name and ": " (several tunnels); without,
  // the lines are exactly those of a tunnel alone.
  bool nameLines = true;
  tunnel::Timings timings;
  tunnel::AttachDomain attachDomain;
  std::FILE* out = stdout;  // the tunnels' status lines
  std::FILE* err = stderr;  // the companions' addresses
  // Event loops the tunnels spread over at most: the executor's, and up to loops - 1 more
  // of their own (a LoopPool). 1: every tunnel on the executor, no thread added.
  std::size_t loops = 1;
};

// The tunnels of the process, each its own session (tunnel::Client: its control connection,
// identity, reconnection and banner), none depending on another, and the companions they
// share: the event log, the metrics page with the agent API, the inspector of the HTTP
// tunnels. The companions, the board and the set itself are the executor's; each tunnel
// lives on one loop of the pool (its session, its forwarders, its tasks, its event
// observers' calls) from its start to its end. Use the set from the executor's thread only.
class TunnelSet : public std::enable_shared_from_this<TunnelSet> {
 public:
  // `web` is the executor's HTTP client (custom domains of the tunnels on that loop).
  static std::shared_ptr<TunnelSet> create(boost::asio::any_io_executor ex, http::Client& web,
                                           SetOptions options);
  ~TunnelSet();
  TunnelSet(const TunnelSet&) = delete;
  TunnelSet& operator=(const TunnelSet&) = delete;

  // Starts the companions that `shared` asks for, in this order: the event log, the metrics
  // page (its address on `err`: "portwick metrics: URL"), the inspector ("portwick
  // inspector: URL"). The error of the first that cannot start.
  std::optional<Error> startShared(const SharedPlan& shared);

  // Runs the tunnels of `plans` that are to run: starts those that do not run yet, stops
  // those that are not to run any more, restarts those whose plan changed (a new session,
  // the old one stopped), and leaves every other alone: its control connection, its
  // requests in flight, its TCP pairs. A stopped tunnel's TCP pairs run to their end.
  PlanChanges apply(const std::vector<TunnelPlan>& plans);

  // `f` hears of each change of a running tunnel's state, with the tunnel's name.
  void onChange(std::function<void(const std::string& name)> f) { onChange_ = std::move(f); }
  // `f` hears of a tunnel's session that ended by itself (an internal error).
  void onFailure(std::function<void(Error)> f) { onFailure_ = std::move(f); }

  const std::shared_ptr<observe::TunnelBoard>& board() const { return board_; }
  // The plans of the tunnels that run now, in order.
  std::vector<TunnelPlan> plans() const;
  // The session of the running tunnel `name`; null when it does not run. It is its loop's:
  // touch it from there (from the executor's thread, with one loop).
  tunnel::Client* client(std::string_view name) const;
  // The loop that the running tunnel `name` lives on (0: the executor's); none when it does
  // not run.
  std::optional<std::size_t> loopOf(std::string_view name) const;
  // Event loops made so far, the executor's included.
  std::size_t loops() const { return pool_->size(); }
  // Stopped sessions whose TCP pairs or exchanges still run.
  std::size_t retiring() const { return retiring_.size(); }
  // The event log's output; null when there is no log.
  const std::shared_ptr<observe::LogOutput>& logOutput() const { return logOut_; }
  // Waits until every status line so far is out (false on timeout).
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  struct Running;

  TunnelSet(boost::asio::any_io_executor ex, http::Client& web, SetOptions options);
  void start(const TunnelPlan& plan);
  void stop(const std::shared_ptr<Running>& r);
  std::shared_ptr<Running> find(std::string_view name) const;

  boost::asio::any_io_executor ex_;
  http::Client& web_;
  SetOptions options_;
  tunnel::StatusOutput out_;
  SharedPlan shared_;
  std::shared_ptr<observe::LogOutput> logOut_;
  std::shared_ptr<observe::TunnelBoard> board_ = std::make_shared<observe::TunnelBoard>();
  std::shared_ptr<observe::MetricsServer> metrics_;
  std::shared_ptr<inspect::Inspector> inspector_;
  // Before the tunnels, so that it goes after them; its threads end first of all.
  std::unique_ptr<LoopPool> pool_;
  std::vector<std::shared_ptr<Running>> running_;   // in the order of the plan
  std::vector<std::shared_ptr<Running>> retiring_;  // stopped, their tasks still running
  std::function<void(const std::string&)> onChange_;
  std::function<void(Error)> onFailure_;
};

}  // namespace portwick::setup
