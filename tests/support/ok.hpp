#pragma once
// The value of a result that a test needs to go on; its error ends the test with an exception.

#include <stdexcept>
#include <utility>

#include "base/result.hpp"

namespace vemo::test {

template <class T>
T ok(Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

inline void ok(Result<void> result) {
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace vemo::test
