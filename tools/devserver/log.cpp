/*
 * Falls back to standard error, flushed after each line, when no sink is given.
 */
#include "log.hpp"

#include <cstdio>

namespace portwick::devserver {

Log::Log(Sink sink, bool quiet) : sink_(std::move(sink)), quiet_(quiet) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      fmt::print(stderr, "{}\n", line);
      std::fflush(stderr);
    };
  }
}

}  // namespace portwick::devserver
