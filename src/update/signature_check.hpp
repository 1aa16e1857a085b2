#pragma once
// Whether a downloaded file is the release's signed file, given the configured key text and the
// release's signature text (both base64 of the minisign files).

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::update {

// Trims White_Space, decodes strict base64 and requires UTF-8; errors name the noun.
Result<std::string> decode_base64_text(std::string_view text, std::string_view noun);

Result<void> verify_download_signature(std::string_view pubkey, std::string_view bytes,
                                       std::string_view signature);

}  // namespace vemo::update
