/*
 * Serves the embedded page assets. get finds a path by a linear scan of the stored table and
 * decompresses its Brotli bytes again on every call. entries hands out the compressed bytes
 * unchanged. page_hashes reports the global hashes first, then those listed for the given path.
 */
#include "config/page_assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vemo::config {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  // The compressed size is only a first guess; append grows the string as the output needs.
  out.reserve(stored.size());
  std::size_t available_in = stored.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::uint8_t buffer[4096];
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Whatever the decoder wrote this round is appended before the status is judged. For example,
    // 1000 bytes of room left means 4096 - 1000 = 3096 bytes were produced.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The buffer filled up, so the loop runs again with 4096 fresh bytes. available_in and next_in
    // resume where the decoder stopped.
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt data, or input ended before the stream did
  }
}

std::optional<std::string> PageAssets::get(std::string_view path) const {
  for (const auto& asset : table_) {
    if (asset.path == path) return brotli_decompress(asset.brotli);
  }
  return std::nullopt;
}

void PageAssets::entries(
    const std::function<void(std::string_view, std::string_view)>& visit) const {
  for (const auto& asset : table_)
    visit(asset.path, asset.brotli);
}

void PageAssets::page_hashes(std::string_view path,
                             const std::function<void(std::string_view)>& visit) const {
  for (const auto hash : global_hashes_)
    visit(hash);
  // Several entries may share a path. The hashes of every matching entry are visited, in table
  // order.
  for (const auto& page : page_hashes_) {
    if (page.path != path) continue;
    for (const auto hash : page.hashes)
      visit(hash);
  }
}

}  // namespace vemo::config
