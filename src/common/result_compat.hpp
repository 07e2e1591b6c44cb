#pragma once

// A small stand-in for std::expected<T, Error> with the subset of the interface that the
// code uses, for toolchains without <expected> (clang 14 with libstdc++ 12, which the
// fuzz and lint builds use). Compiled and tested in every build.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.hpp"

namespace portwick::compat {

class Failure {
 public:
  explicit Failure(Error e) : error_(std::move(e)) {}
  Error& error() & { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <class T>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraint keeps copies and moves of Result away from this constructor.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::decay_t<U>, Failure>)&&(!std::is_same_v<std::decay_t<U>, Result>)
          Result(U&& v)  // NOLINT(bugprone-forwarding-reference-overload)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure f) : e_(std::move(f).error()) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

}  // namespace portwick::compat
