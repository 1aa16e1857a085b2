#pragma once
// The result of an operation that can fail with a human-readable error text.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace vemo {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("could not create " + path);`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The value, or nothing on failure: for callers that have no use for the error text.
template <class T>
std::optional<T> value_if_ok(const Result<T>& result) {
  if (!result) return std::nullopt;
  return *result;
}
template <class T>
std::optional<T> value_if_ok(Result<T>&& result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace vemo
