#pragma once
// Application state registered once by type and looked up from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace vemo::fw {

class ManagedState {
 public:
  // Registers the value under its type. False, and the value is dropped, when that type already
  // holds one: a type is registered once for the life of the application.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return insert(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  // The registered value of the type, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vemo::fw
