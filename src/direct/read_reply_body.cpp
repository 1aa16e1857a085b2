#include "direct/read_reply_body.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace vemo::direct {
namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length, so long bodies go in slices of whole 3-byte groups.
  constexpr std::size_t kSlice = 3 * (1u << 28);
  std::size_t written = 0;
  for (std::size_t start = 0; start < bytes.size(); start += kSlice) {
    const std::size_t length = std::min(kSlice, bytes.size() - start);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + start), static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, pos);
    if (c.valid) {
      out.append(bytes.substr(pos, c.length));
    } else {
      append_utf8(out, U'\uFFFD');
    }
    pos += c.length;
  }
  return out;
}

}  // namespace

std::string kept_content_type(const std::optional<std::string>& header) {
  if (!header) return {};
  const bool plain = std::ranges::all_of(*header, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  return plain ? *header : std::string();
}

std::string answer_body_text(std::string_view content_type, std::string_view body) {
  if (content_type.starts_with("application/json")) return utf8_lossy(body);
  // Keys in byte order; both values are ASCII apart from the tab a content type may hold.
  return nlohmann::json{{"body_b64", base64(body)}, {"content_type", std::string(content_type)}}
      .dump();
}

}  // namespace vemo::direct
