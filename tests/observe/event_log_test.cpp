// The event log's lines: their time stamps, what they show of a URL, each event's fields
// (the stable names that operators' tools read), and the bound on what waits for output.
#include "observe/event_log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <vector>

#include "observe/log_line.hpp"
#include "observe/log_output.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace portwick::observe {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
using namespace std::chrono;

// timeText cuts off what lies below the millisecond and does not round: 58 s plus 123456 us reads
// 58.123, and 23:59:59.999999 on the leap day stays on that day. The last case lies before the
// epoch, so the split into day and time of day must round down; rounding toward zero would give
// 1970-01-01 and a negative time.
TEST(LogLineTest, TimeIsUTCToTheMillisecond) {
  const struct {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 12 / 18} + 7h + 5min + 58s + 123456us, "2026-12-18T07:05:58.123Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999Z"},
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeText(c.t), c.text);
}

// The rows fix how the parts are told apart. In "/a#frag?x" the question mark belongs to the
// fragment, so nothing of it stays even with the query kept. In "/@me/x" the @ stands in a path
// and is kept, while before a host, with or without a scheme, it ends credentials that are cut.
TEST(LogLineTest, PathLeavesOutQueryFragmentAndCredentials) {
  const struct {
    const char* url;
    // Decides about the query alone: the rows that set it still lose their fragment and their
    // user:pw.
    bool keepQuery;
    const char* shown;
  } cases[] = {
      {"/hook?token=abc", false, "/hook"},
      {"/hook?token=abc", true, "/hook?token=abc"},
      {"/a#frag?x", true, "/a"},
      {"/a?x=1#frag", true, "/a?x=1"},
      {"/@me/x?y", false, "/@me/x"},
      {"http://user:pw@example.com/p?q", false, "http://example.com/p"},
      {"user:pw@example.com?q", true, "example.com?q"},
      {"*", false, "*"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logPath(c.url, c.keepQuery), c.shown) << c.url << " " << c.keepQuery;
  }
}

// The clock handed to EventLog in place of the real one, so that a whole line can be compared as
// text.
system_clock::time_point fixedNow() { return sys_days{2026y / 12 / 18} + 7h + 5min + 58s + 123ms; }

// Each event as one line, every field named as documented, texts escaped.
TEST(EventLogTest, EachEventIsOneLineWithItsFields) {
  using tunnel::UDPEndReason;
  // Opens the JSON object that each row's text continues and closes.
  const std::string at = R"({"time":"2026-12-18T07:05:58.123Z",)";
  const struct {
    // May report more than one event; the loop compares the last line written.
    std::function<void(EventLog&)> event;
    // Holds no tunnel field, since the loop puts it in before comparing.
    std::string line;  // after the time
  } cases[] = {
      {[](EventLog& l) { l.connected("127.0.0.1:9000"); },
       R"("event":"connect","server":"127.0.0.1:9000"})"},
      {[](EventLog& l) {
         // The field first is written whether true or false, but changed and domain_error appear
         // only when set: here both are unset and neither is expected.
         l.registered({.proto = "tcp",
                       .tunnelID = "t1",
                       .address = "play.example.com:30001",
                       .localAddr = "127.0.0.1:25565",
                       .first = true});
       },
       R"("event":"register","proto":"tcp","id":"t1","address":"play.example.com:30001",)"
       R"("local":"127.0.0.1:25565","first":true})"},
      {[](EventLog& l) {
         // The quotes inside the domain error must come out as backslash and quote, or the value
         // would end early and the line would no longer be JSON. Leaving out first gives false.
         l.registered({.proto = "http",
                       .tunnelID = "t2",
                       .address = "https://app.example.com",
                       .localAddr = "127.0.0.1:3000",
                       .domainError = "domain \"x\" taken"});
       },
       R"("event":"register","proto":"http","id":"t2","address":"https://app.example.com",)"
       R"("local":"127.0.0.1:3000","first":false,"domain_error":"domain \"x\" taken"})"},
      {[](EventLog& l) {
         // A registration that is not the first and whose address differs from before: changed
         // follows first on the line.
         l.registered({.proto = "tcp",
                       .tunnelID = "t1",
                       .address = "127.0.0.1:43785",
                       .localAddr = "127.0.0.1:25565",
                       .changed = true});
       },
       R"("event":"register","proto":"tcp","id":"t1","address":"127.0.0.1:43785",)"
       R"("local":"127.0.0.1:25565","first":false,"changed":true})"},
      {[](EventLog& l) { l.lost("read: end of file"); },
       R"("event":"lost","error":"read: end of file"})"},
      {[](EventLog& l) {
         // The caller passes only the delay; the log counts the attempts itself. The first call
         // serves to move that count on, so the line compared, the second, says attempt 2.
         l.reconnecting(2000ms);
         l.reconnecting(2000ms);
       },
       R"("event":"reconnect","delay_ms":2000,"attempt":2})"},
      {[](EventLog& l) { l.renamed("t9"); }, R"("event":"renamed","id":"t9"})"},
      {[](EventLog& l) {
         // 1834567 ns is 1.834567 ms and is cut to 1.834, where rounding would give 1.835. The
         // token is missing from the path because the loop builds the log with the query turned
         // off.
         l.httpExchanged({.method = "POST",
                          .url = "/hook?token=abc",
                          .status = 200,
                          .took = 1834567ns,
                          .in = 12,
                          .out = 2});
       },
       R"("event":"http","method":"POST","path":"/hook","status":200,"ms":1.834,"in":12,"out":2})"},
      {[](EventLog& l) {
         l.httpExchanged({.method = "GET",
                          .url = "/</script>",
                          .error = "dial tcp 127.0.0.1:3000: connection refused\n",
                          .took = 30s});
       },
       R"("event":"http","method":"GET","path":"/\u003c/script\u003e",)"
       R"("error":"dial tcp 127.0.0.1:3000: connection refused\n","ms":30000.000,"in":0,"out":0})"},
      {[](EventLog& l) { l.tcpOpened("c1"); }, R"("event":"tcp_open","conn":"c1"})"},
      {[](EventLog& l) { l.tcpAttached("c1", 2500us); },
       R"("event":"tcp_attach","conn":"c1","ms":2.500})"},
      {[](EventLog& l) { l.tcpRejected("c2", "dial tcp 127.0.0.1:1: connection refused"); },
       R"("event":"tcp_reject","conn":"c2","error":"dial tcp 127.0.0.1:1: connection refused"})"},
      {[](EventLog& l) { l.tcpEnded({.connID = "c1", .in = 5, .out = 7, .took = 61s}); },
       R"("event":"tcp_end","conn":"c1","ms":61000.000,"in":5,"out":7})"},
      {[](EventLog& l) { l.udpOpened("p1"); }, R"("event":"udp_open","conn":"p1"})"},
      {[](EventLog& l) {
         // Bytes are written before datagrams, whatever the order of the fields here: in and out
         // are 30 and 20, and the counts 3 and 2 come last. The evicted row below shows that zeros
         // are written too, not left out.
         l.udpEnded({.connID = "p1",
                     .reason = UDPEndReason::Idle,
                     .datagramsIn = 3,
                     .bytesIn = 30,
                     .datagramsOut = 2,
                     .bytesOut = 20,
                     .took = 60s});
       },
       R"("event":"udp_end","conn":"p1","reason":"idle","ms":60000.000,"in":30,"out":20,)"
       R"("datagrams_in":3,"datagrams_out":2})"},
      {[](EventLog& l) { l.udpEnded({.connID = "p2", .reason = UDPEndReason::Evicted}); },
       R"("event":"udp_end","conn":"p2","reason":"evicted","ms":0.000,"in":0,"out":0,)"
       R"("datagrams_in":0,"datagrams_out":0})"},
      {[](EventLog& l) { l.udpFailed("udp resolve error: no such host"); },
       R"("event":"udp_error","error":"udp resolve error: no such host"})"},
      {[](EventLog& l) { l.stopped(); }, R"("event":"stop"})"},
      {[](EventLog& l) {
         // A refused HTTP request is described by method, path and status and has no conn field.
         // Its path loses the query just as an exchange's does.
         l.refused({.kind = tunnel::RefusedKind::HTTP,
                    .reason = tunnel::RefusalReason::Auth,
                    .address = "203.0.113.7",
                    .method = "GET",
                    .url = "/admin?token=abc",
                    .status = 401});
       },
       R"("event":"refused","kind":"http","reason":"auth","address":"203.0.113.7",)"
       R"("method":"GET","path":"/admin","status":401})"},
      {[](EventLog& l) {
         // For TCP and UDP the connection's id takes the place of method, path and status, which
         // must not appear as empty fields.
         l.refused({.kind = tunnel::RefusedKind::TCP,
                    .reason = tunnel::RefusalReason::NotAllowed,
                    .address = "2001:db8::1",
                    .connID = "c3"});
       },
       R"("event":"refused","kind":"tcp","reason":"not-allowed","address":"2001:db8::1","conn":"c3"})"},
      {[](EventLog& l) {
         // The address is free text, not necessarily an IP address, so it goes through the same
         // escaping as the other texts.
         l.refused({.kind = tunnel::RefusedKind::UDP,
                    .reason = tunnel::RefusalReason::UnknownAddress,
                    .address = "<none>",
                    .connID = "p9"});
       },
       R"("event":"refused","kind":"udp","reason":"unknown-address","address":"\u003cnone\u003e","conn":"p9"})"},
  };
  for (const auto& c : cases) {
    // Declared before the log, whose sink holds a reference to it, so that it outlives the log.
    std::vector<std::string> lines;
    // A new log for each row keeps state such as the count of reconnect attempts from reaching the
    // next row.
    EventLog log(
        "web", [&lines](std::string line) { lines.push_back(std::move(line)); }, false, fixedNow);
    c.event(log);
    // Stops here when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << c.line;
    // Every line names its tunnel, right after its event.
    std::string line = c.line;
    // The first colon follows the key "event", and the next comma or brace ends its value, as no
    // event name holds either. For a stop event that is the closing brace, so the line becomes
    // "event":"stop","tunnel":"web"}.
    const auto afterEvent = line.find_first_of(",}", line.find(':'));
    line.insert(afterEvent, R"(,"tunnel":"web")");
    // The line break is part of the text given to the sink, so the sink must not add its own.
    EXPECT_EQ(lines.back(), at + line + "\n");
  }
}

TEST(EventLogTest, TheQueryIsShownOnlyWhenAskedFor) {
  std::vector<std::string> lines;
  EventLog log(
      "web", [&lines](std::string line) { lines.push_back(std::move(line)); }, true, fixedNow);
  // The fragment #d goes even though the log was built to show queries.
  log.httpExchanged({.method = "GET", .url = "/a?b=c#d", .status = 204});
  ASSERT_EQ(lines.size(), 1u);
  // The comma after the closing quote belongs to the match: it proves that the path ends with b=c.
  EXPECT_NE(lines[0].find(R"("path":"/a?b=c",)"), std::string::npos) << lines[0];
}

TEST(EventLogTest, TheSettingNamesStandardErrorOrAFile) {
  // The star opens the Result, and what it holds is an empty optional: an unset or empty setting
  // is valid and means no log, which differs from the refused values below.
  EXPECT_FALSE(*logTarget(nullptr));
  EXPECT_FALSE(*logTarget(""));
  // An empty path stands for standard error, the other outcome besides a named file.
  EXPECT_EQ((*logTarget("json"))->path, "");
  EXPECT_EQ((*logTarget("json:/var/log/portwick.jsonl"))->path, "/var/log/portwick.jsonl");
  // The match is exact and minds case. "json:" without a file is refused and not taken for
  // standard error, and "jsonl" shows that starting with json is not enough.
  for (const char* refused : {"JSON", "text", "json:", "jsonl"}) {
    auto target = logTarget(refused);
    ASSERT_FALSE(target) << refused;
    EXPECT_EQ(target.error().text(), "PORTWICK_LOG is \"" + std::string(refused) +
                                         "\": use json (standard error) or json:FILE");
  }
  // The second argument replaces PORTWICK_LOG as the name in the message, for a setting that came
  // from elsewhere.
  EXPECT_EQ(logTarget("text", "log").error().text(),
            "log is \"text\": use json (standard error) or json:FILE");
}

#ifndef _WIN32
// Lines that a reader does not take wait up to the bound; beyond it they are dropped, and
// counted line by line once the output flows again. (A FIFO: its writer blocks like a
// terminal or a pipe that nobody reads.)
TEST(LogOutputTest, WhatTheOutputDoesNotTakeIsBoundedAndCounted) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end must be open before the log opens the FIFO: without a reader, opening for
  // writing waits, or fails if it is non-blocking. O_NONBLOCK lets this open return without a
  // writer and keeps the reads in drain from waiting.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  boost::asio::io_context io;
  // In bytes: about 40 of the 100-byte lines written below.
  constexpr std::size_t kBound = 4096;
  auto out = LogOutput::open(io.get_executor(), fifo, kBound);
  ASSERT_TRUE(out) << out.error().text();

  // Far more than the pipe and the bound hold, one turn of the loop at a time: most are lost.
  const std::string line = std::string(99, 'x') + "\n";
  // Two lines a turn make 8000 lines, or 800000 bytes.
  constexpr int kLines = 4000;
  for (int i = 0; i < kLines; ++i) {
    (*out)->write(line);
    (*out)->write(line);
    // Once poll() has run out of work the io_context counts as stopped, and later calls return at
    // once without running anything until restart().
    io.restart();
    io.poll();
  }
  std::string taken;
  char buf[65536];
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      // A negative result is the usual end here, since a non-blocking read of an empty pipe fails
      // instead of waiting.
      if (n <= 0) return;
      taken.append(buf, static_cast<std::size_t>(n));
    }
  };
  // The writer may be blocked with its last batch: take what comes until it is all out.
  for (int i = 0; i < 200 && !(*out)->flush(10ms); ++i) drain();
  (*out)->write(R"({"last":true})"
                "\n");
  // Must come before the last drain, or the final line might not yet be in the pipe when it is
  // read.
  ASSERT_TRUE((*out)->flush());
  drain();
  ::close(reader);

  // Lost lines are reported each time the output flows again.
  std::size_t lost = 0;
  // Begins with the quote that closes the time value, and ends right before the number, which
  // stoul reads up to the first character that is no digit.
  const std::string dropped = R"(","event":"dropped","lines":)";
  for (auto at = taken.find(dropped); at != std::string::npos; at = taken.find(dropped, at + 1)) {
    lost += std::stoul(taken.substr(at + dropped.size()));
  }
  EXPECT_GT(lost, 0u);
  // Each kept line holds exactly 99 of the letter x and the closing line has none, so the division
  // gives the number of kept lines.
  const std::size_t kept =
      static_cast<std::size_t>(std::count(taken.begin(), taken.end(), 'x')) / 99;
  EXPECT_EQ(kept + lost, 2u * kLines) << "every line written or counted";
  // Fewer than 2000 of the 8000 lines may get through, which shows that the bound really held
  // lines back.
  EXPECT_LT(kept, 2u * kLines / 4);
  // What is written after the losses must come after their report, so the count of dropped lines
  // stands before this line.
  EXPECT_TRUE(taken.ends_with(R"({"last":true})"
                              "\n"));
}

// A file on a disk that fills up: a line cut short is finished once there is room again,
// so no line is glued to it; the lines that could not be written are counted in a dropped
// line; nothing is lost without a trace. (A small tmpfs of the test's own; mounting one
// needs root.)
TEST(LogOutputTest, AFullDiskLeavesWholeLinesAndCountsTheRest) {
  test::TempDir dir;
  const std::string disk = dir.path() + "/disk";
  std::filesystem::create_directory(disk);
  // Small enough for the filler to use up at once: 64k is sixteen blocks of 4096 bytes.
  test::Process mount({"/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk}, {});
  if (mount.wait() != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.err();
  // Unmounts on each way out, failed assertions included. Locals are destroyed in reverse order,
  // so out goes first, then the mount, then dir; a file still open on the tmpfs would make umount
  // fail.
  struct Unmount {
    std::string at;
    ~Unmount() { test::Process({"/bin/umount", at}, {}).wait(); }
  } unmount{disk};

  boost::asio::io_context io;
  auto out = LogOutput::open(io.get_executor(), disk + "/events.jsonl");
  ASSERT_TRUE(out) << out.error().text();
  int written = 0;
  // Numbers each line and turns the loop once, so that the output gets a chance to write between
  // lines. The counter is also the total that the end of the test checks against.
  auto log = [&] {
    (*out)->write(fmt::format(R"({{"n":{},"pad":"{}"}})"
                              "\n",
                              written++, std::string(80, 'p')));
    io.restart();
    io.poll();
  };
  log();
  ASSERT_TRUE((*out)->flush());
  // The rest of the disk taken.
  {
    const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Runs until a write returns an error or nothing, which is when the disk is full; a short
    // write still goes round again.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  for (int i = 0; i < 300; ++i) log();
  EXPECT_FALSE((*out)->flush(200ms)) << "nothing can be written now";
  // The space comes back at once because the filler's descriptor is already closed; an open one
  // would keep the blocks in use.
  std::filesystem::remove(disk + "/filler");
  // New lines after the cut one, which would be glued to it if its rest were not written first.
  for (int i = 0; i < 20; ++i) log();
  ASSERT_TRUE((*out)->flush()) << "room again: what waits goes out";

  const std::string text = test::readFile(disk + "/events.jsonl");
  // Also guards the loop below: without a final line break find would return npos, and npos + 1 is
  // 0, so the loop would start over for ever.
  ASSERT_TRUE(text.ends_with("\n"));
  std::size_t lines = 0, dropped = 0, cut = 0;
  const std::string droppedField = R"(","event":"dropped","lines":)";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // No line written here has a second opening brace, so one inside a line betrays two lines run
    // together.
    EXPECT_TRUE(line.starts_with("{") && line.ends_with("}") &&
                line.find('{', 1) == std::string::npos)
        << "not one whole line: " << line;
    if (const auto d = line.find(droppedField); d != std::string::npos) {
      dropped += std::stoul(line.substr(d + droppedField.size()));
    } else {
      ++lines;
    }
    // A whole line has at least 96 characters without its line break: 80 of padding and 16 around
    // them for a one-digit number. Anything under 90 that is not a dropped report has lost a part.
    if (line.size() < 90 && line.find(droppedField) == std::string::npos) ++cut;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(cut, 0u);
  // The total is 321: one line before the filler, 300 on the full disk and 20 after.
  EXPECT_EQ(lines + dropped, static_cast<std::size_t>(written)) << "every line written or counted";
}
#endif

}  // namespace
}  // namespace portwick::observe
