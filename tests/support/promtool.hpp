#pragma once

#include <optional>
#include <string>

namespace portwick::test {

// Why a test that needs promtool is skipped without it.
inline constexpr const char* kNoPromtool =
    "promtool is not installed (Debian package prometheus, in scripts/install-deps test)";

// What `promtool check metrics` says of a page in the Prometheus text format.
struct PromtoolVerdict {
  bool passed = false;
  std::string output;  // its findings, standard output and error together
};

// Runs `promtool check metrics` on `page`; nullopt when promtool is not installed.
std::optional<PromtoolVerdict> promtoolCheck(const std::string& page);

}  // namespace portwick::test
