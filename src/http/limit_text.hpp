#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

// How the HTTP clients word the limits they enforce.
namespace portwick::http {

// A byte count as limit errors show it: "256 MiB", "64 KiB", "4097 bytes".
std::string byteCountText(std::size_t n);

// A duration as limit errors show it: "30s", "300ms".
std::string durationText(std::chrono::milliseconds d);

// The failure "response body exceeds 256 MiB", of kind TooLarge.
Error bodyTooLarge(std::size_t bound);

// "time limit of 30s exceeded while awaiting the response head", or "... while reading the
// response body" once the head has arrived.
std::string timeLimitText(std::chrono::milliseconds limit, bool headArrived);

}  // namespace portwick::http
