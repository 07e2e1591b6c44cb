/*
 * Builds the event log's lines as text. A LogLine grows one string: the constructor opens the JSON
 * object with time and event, each adder appends a comma, the name and a value, and finish closes
 * the object and moves the string out, so nothing can be added after it. timeText and logPath turn
 * a clock reading and a URL into text fit for such a line.
 */
#include "observe/log_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/json_writer.hpp"

namespace portwick::observe {

std::string timeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds to the earlier millisecond and day even before 1970, so ms - day always lies
  // within one day: 1.5 ms before the epoch becomes 23:59:59.998 of the previous day.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss clock(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string logPath(std::string_view url, bool keepQuery) {
  // The fragment goes first, since a '?' after '#' belongs to it. Without a '#', find gives npos
  // and substr keeps the whole URL.
  url = url.substr(0, url.find('#'));
  if (!keepQuery) url = url.substr(0, url.find('?'));
  if (url.starts_with('/')) return std::string(url);
  // Not a path: a user and password may come before the host, within the authority.
  const auto scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority stops at the first '/' or '?', so an '@' in a path or query is not taken for the
  // end of a password.
  const std::string_view authority = url.substr(from, url.find_first_of("/?", from) - from);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from));
  out += url.substr(from + at + 1);
  return out;
}

LogLine::LogLine(std::chrono::system_clock::time_point time, std::string_view event) {
  out_.reserve(192);
  out_ += "{\"time\":\"";
  out_ += timeText(time);
  out_ += "\",\"event\":";
  json::appendString(out_, event);
}

void LogLine::name(std::string_view n) {
  out_ += ",\"";
  out_ += n;
  out_ += "\":";
}

LogLine& LogLine::text(std::string_view n, std::string_view value) {
  name(n);
  json::appendString(out_, value);
  return *this;
}

LogLine& LogLine::number(std::string_view n, std::uint64_t value) {
  name(n);
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

LogLine& LogLine::flag(std::string_view n, bool value) {
  name(n);
  out_ += value ? "true" : "false";
  return *this;
}

LogLine& LogLine::millis(std::string_view n, std::chrono::nanoseconds d) {
  name(n);
  // Held at zero or above, as a negative remainder would print a second minus sign. 1834 us prints
  // as 1.834, 5 us as 0.005.
  const std::int64_t us =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  fmt::format_to(std::back_inserter(out_), "{}.{:03}", us / 1000, us % 1000);
  return *this;
}

std::string LogLine::finish() {
  out_ += "}\n";
  return std::move(out_);
}

}  // namespace portwick::observe
