#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace portwick::devserver {

// The server's log: one line per event, by default on standard error. Detail lines (one
// per request or connection) can be switched off; lifecycle lines and failures cannot.
class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit Log(Sink sink = {}, bool quiet = false);

  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    sink_(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void detail(fmt::format_string<Args...> f, Args&&... args) const {
    if (!quiet_) sink_(fmt::format(f, std::forward<Args>(args)...));
  }
  // Whether detail lines are written (so their texts need to be made at all).
  bool detailed() const { return !quiet_; }

 private:
  Sink sink_;
  bool quiet_;
};

}  // namespace portwick::devserver
