#pragma once
// Where the answer to one page call goes. Called once, from any thread.

#include <nlohmann/json.hpp>

namespace vemo::fw::detail {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(bool ok, nlohmann::json value) = 0;
};

}  // namespace vemo::fw::detail
