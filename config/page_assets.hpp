#pragma once
// The embedded page assets: a constant table from asset path to Brotli-compressed bytes. Nothing
// is copied when the record is made and nothing is cached: every lookup decompresses again.

#include <span>
#include <string_view>

#include "config/asset_source.hpp"

namespace vemo::config {

struct StoredAsset {
  std::string_view path;
  std::string_view brotli;  // constant data of the program
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

class PageAssets final : public AssetSource {
 public:
  PageAssets(std::span<const StoredAsset> table, std::span<const PageHashes> page_hashes = {},
             std::span<const std::string_view> global_hashes = {})
      : table_(table), page_hashes_(page_hashes), global_hashes_(global_hashes) {}

  void set_up() override {}
  std::optional<std::string> get(std::string_view path) const override;
  void entries(const std::function<void(std::string_view, std::string_view)>& visit) const override;
  void page_hashes(std::string_view path,
                   const std::function<void(std::string_view)>& visit) const override;

 private:
  std::span<const StoredAsset> table_;
  std::span<const PageHashes> page_hashes_;
  std::span<const std::string_view> global_hashes_;
};

// Decompresses a whole Brotli stream; nothing when it is corrupt or cut short.
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace vemo::config
