#include "common/large_buffers.hpp"

#include <algorithm>
#include <vector>

namespace portwick {

namespace {

struct Kept {
  std::vector<std::string> buffers;
  std::size_t capacity = 0;
};
thread_local Kept kept;

}  // namespace

std::string takeLargeBuffer(std::size_t capacity) {
  auto best = kept.buffers.end();
  for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it) {
    if (it->capacity() >= capacity &&
        (best == kept.buffers.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  std::string out;
  if (best != kept.buffers.end()) {
    kept.capacity -= best->capacity();
    out = std::move(*best);
    kept.buffers.erase(best);
  }
  out.reserve(capacity);
  return out;
}

void keepLargeBuffer(std::string& s) {
  std::string taken;
  taken.swap(s);  // s is left empty and without a buffer either way
  if (taken.capacity() < kLargeBuffer) return;
  // Room for it: the smallest kept ones give way first, as the large ones are the dearest
  // to make again.
  while (kept.capacity + taken.capacity() > kLargeBuffersKept && !kept.buffers.empty()) {
    auto smallest = std::min_element(
        kept.buffers.begin(), kept.buffers.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() >= taken.capacity()) return;  // keep the larger ones we have
    kept.capacity -= smallest->capacity();
    kept.buffers.erase(smallest);
  }
  if (kept.capacity + taken.capacity() > kLargeBuffersKept) return;
  taken.clear();
  kept.capacity += taken.capacity();
  kept.buffers.push_back(std::move(taken));
}

void dropLargeBuffers() {
  kept.buffers.clear();
  kept.buffers.shrink_to_fit();
  kept.capacity = 0;
}

}  // namespace portwick
