#pragma once

#include <string>
#include <utility>

#include "common/error.hpp"

#if defined(__has_include) && __has_include(<version>)
#include <version>
#endif

#if defined(__cpp_lib_expected)
#include <expected>

namespace portwick {

// A value or the error that stands in its place.
template <class T>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;

}  // namespace portwick

#else
#include "common/result_compat.hpp"

namespace portwick {

template <class T>
using Result = compat::Result<T>;
using Failure = compat::Failure;

}  // namespace portwick
#endif

namespace portwick {

// Shorthand for returning an error from a function that yields a Result.
inline Failure fail(std::string text) { return Failure(Error(std::move(text))); }
inline Failure fail(Error e) { return Failure(std::move(e)); }

}  // namespace portwick
