#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// How the HTTP clients word the limits they enforce.
namespace portwick::http {

// The start of every "response body exceeds <bound>" failure.
inline constexpr std::string_view kBodyTooLarge = "response body exceeds ";

// A byte count as limit errors show it: "256 MiB", "64 KiB", "4097 bytes".
std::string byteCountText(std::size_t n);

// A duration as limit errors show it: "30s", "300ms".
std::string durationText(std::chrono::milliseconds d);

// "response body exceeds 256 MiB".
std::string bodyTooLargeText(std::size_t bound);

// "time limit of 30s exceeded while awaiting the response head", or "... while reading the
// response body" once the head has arrived.
std::string timeLimitText(std::chrono::milliseconds limit, bool headArrived);

}  // namespace portwick::http
