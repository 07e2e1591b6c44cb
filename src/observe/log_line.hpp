#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace portwick::observe {

// `t` as RFC 3339 in UTC to the millisecond: "2026-12-18T07:05:58.123Z".
std::string timeText(std::chrono::system_clock::time_point t);

// What the log shows of a request's URL: without its fragment, without its query unless
// `keepQuery`, and without a user and password before a host ("http://u:p@host/x" shows
// as "http://host/x").
std::string logPath(std::string_view url, bool keepQuery);

// One line of the event log: a JSON object whose first fields are "time" and "event", the
// others in the order added, then a line feed. Names are the program's own and written as
// they are; every text value goes through the JSON writer.
class LogLine {
 public:
  LogLine(std::chrono::system_clock::time_point time, std::string_view event);

  LogLine& text(std::string_view name, std::string_view value);
  LogLine& number(std::string_view name, std::uint64_t value);
  LogLine& flag(std::string_view name, bool value);
  // A duration in milliseconds, to the microsecond: "ms":1.834.
  LogLine& millis(std::string_view name, std::chrono::nanoseconds d);

  // The finished line, "}\n" included; the builder is left empty.
  std::string finish();

 private:
  void name(std::string_view n);
  std::string out_;
};

}  // namespace portwick::observe
