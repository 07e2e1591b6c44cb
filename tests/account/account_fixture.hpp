#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http/client.hpp"
#include "support/run_until.hpp"
#include "support/test_support.hpp"

namespace portwick::account {

// The web API calls on the test's thread: an io_context with its HTTP client, and a private
// settings folder.
class AccountTest : public ::testing::Test {
 protected:
  // Runs `op` to its end, at most `limit`.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      if (!e) out.emplace(std::move(value));
    });
    runUntil([&] { return out.has_value(); }, limit);
    return out;
  }

  // Runs the io_context until `done` holds or `limit` passes.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return test::runUntil(io_, done, limit);
  }

  std::string settingsPath() const { return home_.path() + "/portwick/config.json"; }
  std::string settings() const { return test::readFile(settingsPath()); }

  test::TempDir home_;
#ifdef _WIN32
  test::ScopedEnv configHome_{"AppData", test::nativePath(home_.path()).c_str()};
#else
  test::ScopedEnv configHome_{"XDG_CONFIG_HOME", home_.path().c_str()};
#endif
  boost::asio::io_context io_;
  std::unique_ptr<http::Client> web_ = std::make_unique<http::Client>(io_.get_executor());
};

}  // namespace portwick::account
