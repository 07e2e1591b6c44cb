/*
 * Converts between RFC 3339 text, system clock times and the canonical text that a Timestamp
 * holds. Both parse and of drop trailing zeros from the fraction and turn the zero instant into an
 * empty text. The reading side, instant, relies on that fixed layout and does not check it again.
 */
#include "protocol/message.hpp"

#include <fmt/format.h>

namespace portwick::protocol {

namespace {

constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

// Reads exactly n decimal digits at `at`; on failure `out` is left untouched.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The month must be 1 to 12, as it indexes the table; parse checks the month before it calls this.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string_view Timestamp::wire() const { return text.empty() ? kZeroInstant : text; }

Result<Timestamp> Timestamp::parse(std::string_view s) {
  if (s == kZeroInstant) return Timestamp{};  // what every message of ours carries
  auto bad = [&] { return fail(fmt::format("invalid RFC 3339 time \"{}\"", s)); };
  int year, month, day, hour, minute, second;
  // The length test must come before the single-character tests: 20 is the shortest valid form,
  // and it keeps every index up to 19 in range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  std::size_t i = 19;
  std::string fraction;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return bad();
    // Digits past the ninth are cut, not rounded. After the zeros are dropped, ".2500" becomes
    // "25" and ".000" leaves no fraction at all.
    fraction = s.substr(start, std::min<std::size_t>(i - start, 9));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  if (i >= s.size()) return bad();
  std::string zone;
  if (s[i] == 'Z' && i + 1 == s.size()) {
    zone = "Z";
  } else if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    // Both +00:00 and -00:00 become Z; other offsets are kept as written.
    zone = (oh == 0 && om == 0) ? "Z" : std::string(s.substr(i));
  } else {
    return bad();
  }
  Timestamp t;
  t.text = std::string(s.substr(0, 19));
  if (!fraction.empty()) t.text += "." + fraction;
  t.text += zone;
  // Catches other spellings of the zero instant, such as one with ".000" or "+00:00", which the
  // test at the top misses.
  if (t.text == kZeroInstant) t.text.clear();
  return t;
}

Timestamp Timestamp::of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so the time of day is not negative even before 1970.
  const auto midnight = floor<days>(ns);
  const year_month_day date(midnight);
  const hh_mm_ss time(ns - midnight);
  std::string fraction = fmt::format("{:09}", time.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  Timestamp out;
  out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}Z", static_cast<int>(date.year()),
                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                         time.hours().count(), time.minutes().count(), time.seconds().count(),
                         fraction.empty() ? "" : ".", fraction);
  if (out.text == kZeroInstant) out.text.clear();
  return out;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> Timestamp::instant() const {
  using namespace std::chrono;
  if (text.empty()) return std::nullopt;
  // The text is canonical (parse made it): date, time, fraction of up to 9 digits, zone.
  const std::string_view s = text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  digits(s, 0, 4, y);
  digits(s, 5, 2, mo);
  digits(s, 8, 2, d);
  digits(s, 11, 2, h);
  digits(s, 14, 2, mi);
  digits(s, 17, 2, sec);
  std::size_t i = 19;
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    // The first digit counts 100000 microseconds: "25" gives 200000 + 50000. From the seventh
    // digit on the scale is 0, so finer digits add nothing.
    std::int64_t scale = 100000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  minutes offset{0};
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    digits(s, i + 1, 2, oh);
    digits(s, i + 4, 2, om);
    offset = minutes(oh * 60 + om) * (s[i] == '-' ? -1 : 1);
  }
  const sys_days date{year{y} / mo / d};
  // Local time minus its offset is UTC: 15:04 at +07:00 becomes 08:04.
  return sys_time<microseconds>(date) + hours(h) + minutes(mi) + seconds(sec) +
         microseconds(micros) - offset;
}

}  // namespace portwick::protocol
