#pragma once
// For results that cannot fail in a correct build (compiled-in texts): an error is a broken
// invariant.

#include <source_location>
#include <utility>

#include "base/panic.hpp"
#include "base/result.hpp"

namespace vemo::config {

template <class T>
T required(Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result) panic("a result that had to be a success was an error: " + result.error(), where);
  return std::move(*result);
}

}  // namespace vemo::config
