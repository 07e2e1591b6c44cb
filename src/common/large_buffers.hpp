#pragma once

#include <cstddef>
#include <string>

// Large byte buffers kept for reuse on this thread. Replies of many MiB are built and freed
// request after request; asked for each one anew, the allocator scatters them over its heap
// between smaller allocations and keeps growing it, so the process would hold far more than
// the messages in flight. Kept ones are reused whole instead.
namespace portwick {

// Buffers of at least this capacity are kept; smaller ones are simply freed.
inline constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;
// The most capacity kept, all buffers together.
inline constexpr std::size_t kLargeBuffersKept = std::size_t{64} << 20;

// An empty string with room for at least `capacity` bytes: the smallest kept buffer that is
// large enough, else a new one.
std::string takeLargeBuffer(std::size_t capacity);

// Takes back `s` (left empty) for a later takeLargeBuffer when it is large and the kept
// buffers stay within their bound; frees it otherwise.
void keepLargeBuffer(std::string& s);

// Frees every kept buffer: large messages have stopped coming.
void dropLargeBuffers();

}  // namespace portwick
