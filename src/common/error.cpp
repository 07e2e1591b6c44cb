/*
 * Builds wrapped errors and follows their cause chain to the innermost one.
 */
#include "common/error.hpp"

namespace portwick {

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  // The text is complete before `cause` is moved from.
  return Error(std::move(text), std::move(cause));
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace portwick
