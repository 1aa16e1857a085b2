#pragma once
// What the build embeds in the program: the placeholder page (Brotli-compressed) and the default
// window icon (raw pixels). Both stay in the program's constant data and are referenced, not
// copied.

#include "config/context.hpp"
#include "config/page_assets.hpp"

namespace vemo::config {

// The one-entry table {"/index.html" -> the stored page}; no content-security hashes.
PageAssets embedded_page_assets();

// The default window icon: 1024 x 1024 premultiplied RGBA.
IconImage embedded_window_icon();

}  // namespace vemo::config
