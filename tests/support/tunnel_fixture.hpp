#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "support/fake_control_server.hpp"
#include "support/test_support.hpp"
#include "tunnel/session.hpp"

namespace portwick::test {

// A tunnel Client running on the test's thread against a FakeControlServer on its own,
// with what the client prints captured. The server registers every control connection.
class TunnelFixture : public ::testing::Test {
 protected:
  TunnelFixture();
  ~TunnelFixture() override;

  // A configuration for `proto` towards the fake server and `localAddr`.
  tunnel::Config config(std::string proto, std::string localAddr);
  // Timings a test can shorten: reconnects after 20 ms by default.
  tunnel::Timings timings;
  void start(tunnel::Config cfg);

  // Runs the client until `done` holds (bounded); false on timeout.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
  // Runs the client for `d` (for tests that must let time pass, such as idle expiry).
  void runFor(std::chrono::milliseconds d);
  // The index-th control connection, once its first message (the register) has arrived.
  std::shared_ptr<FakeControlServer::Connection> controlConnection(std::size_t index);
  // The index-th data connection, running the client until it has attached.
  std::shared_ptr<FakeControlServer::Connection> dataConnection(std::size_t index);
  // The index-th message on control connection `c`, running the client meanwhile.
  std::optional<protocol::Message> messageOn(FakeControlServer::Connection& c, std::size_t index);

  std::string printed();
  bool printedContains(const std::string& s);

  FakeControlServer server_;
  boost::asio::io_context io_;
  std::unique_ptr<tunnel::Client> client_;
  CapturedOutput out_;  // what the client prints
};

}  // namespace portwick::test
