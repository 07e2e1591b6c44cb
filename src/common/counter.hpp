#pragma once

#include <atomic>
#include <cstdint>

namespace portwick {

// A count that one thread changes and any thread may read: a change is a plain load and
// store (no locked instruction, so it costs what an ordinary addition costs), and a reader
// sees the value of some recent change. Copying reads it.
class Counter {
 public:
  Counter() = default;
  Counter(std::uint64_t v) : v_(v) {}  // NOLINT(google-explicit-constructor): a count
  Counter(const Counter& other) : v_(other.get()) {}
  Counter& operator=(const Counter& other) {
    set(other.get());
    return *this;
  }

  Counter& operator+=(std::uint64_t n) {
    set(get() + n);
    return *this;
  }
  Counter& operator-=(std::uint64_t n) {
    set(get() - n);
    return *this;
  }
  Counter& operator++() { return *this += 1; }
  Counter& operator--() { return *this -= 1; }

  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return get(); }  // NOLINT(google-explicit-constructor)

 private:
  void set(std::uint64_t v) { v_.store(v, std::memory_order_relaxed); }

  std::atomic<std::uint64_t> v_{0};
};

}  // namespace portwick
