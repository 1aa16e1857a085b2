#pragma once
// The result of an operation that can fail with a human-readable error text.

#include <expected>
#include <string>

namespace vemo {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("could not create " + path);`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace vemo
