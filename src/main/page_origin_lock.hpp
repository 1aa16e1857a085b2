#pragma once
// The reading server's page origin, once the launch sequence knows it, shared between the launch
// thread (which stores it) and the navigation filter (which compares against it).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::shell {

// A shared handle: copies refer to the same origin. Starts holding none.
class PageOriginLock {
 public:
  PageOriginLock();

  // Replaces any earlier origin.
  void store(std::string origin) const;

  // Whether an origin is stored and `text` begins with it, byte for byte.
  bool begins_with_origin(std::string_view text) const;

  // A copy of the stored origin, if any.
  std::optional<std::string> origin() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::optional<std::string> origin;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vemo::shell
