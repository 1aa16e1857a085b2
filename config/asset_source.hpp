#pragma once
// The application's own pages, as the framework's page protocol reads them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::config {

class AssetSource {
 public:
  virtual ~AssetSource() = default;

  // A hook for the application's set-up.
  virtual void set_up() = 0;

  // The asset stored under exactly this path, decompressed into a buffer the caller owns; nothing
  // when the path is not stored or its data cannot be decompressed.
  virtual std::optional<std::string> get(std::string_view path) const = 0;

  // Every (path, stored bytes) pair in table order; stored bytes are still compressed.
  virtual void entries(
      const std::function<void(std::string_view path, std::string_view stored)>& visit) const = 0;

  // The content-security hashes for a page: the global ones, then the page's own.
  virtual void page_hashes(std::string_view path,
                           const std::function<void(std::string_view hash)>& visit) const = 0;
};

}  // namespace vemo::config
