#pragma once
// Where the answer to one page call goes. Called once, from any thread.

#include <nlohmann/json.hpp>

namespace vemo::fw::detail {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(bool ok, nlohmann::json value) = 0;
  // A value whose members must reach the page in the order given; sinks that only look at
  // the value may take it unordered.
  virtual void deliver_ordered(bool ok, const nlohmann::ordered_json& value) {
    deliver(ok, nlohmann::json(value));
  }
};

}  // namespace vemo::fw::detail
