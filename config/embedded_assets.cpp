#include "config/embedded_assets.hpp"

#include <cstdint>
#include <string_view>

#include "embedded_files.hpp"  // generated: where the build left the files below

// The assembler pulls the files into read-only data, so a 4 MiB picture costs the compiler
// nothing; it also refuses an icon of the wrong size.
asm(R"(
  .pushsection .rodata.vemo_embedded, "a"
  .balign 16
  .globl vemo_embedded_index_html
  .hidden vemo_embedded_index_html
vemo_embedded_index_html:
  .incbin ")" VEMO_STORED_PAGE_FILE R"("
  .globl vemo_embedded_index_html_end
  .hidden vemo_embedded_index_html_end
vemo_embedded_index_html_end:
  .balign 16
  .globl vemo_embedded_window_icon
  .hidden vemo_embedded_window_icon
vemo_embedded_window_icon:
  .incbin ")" VEMO_WINDOW_ICON_FILE R"("
  .globl vemo_embedded_window_icon_end
  .hidden vemo_embedded_window_icon_end
vemo_embedded_window_icon_end:
  .if vemo_embedded_window_icon_end - vemo_embedded_window_icon - 1024 * 1024 * 4
  .error "the window icon must be 1024 x 1024 RGBA pixels"
  .endif
  .popsection
)");

extern "C" {
extern const char vemo_embedded_index_html[];
extern const char vemo_embedded_index_html_end[];
extern const std::uint8_t vemo_embedded_window_icon[];
extern const std::uint8_t vemo_embedded_window_icon_end[];
}

namespace vemo::config {

namespace {
constexpr std::uint32_t kIconEdge = 1024;  // the assembler checks the byte count against it
}  // namespace

PageAssets embedded_page_assets() {
  static const StoredAsset table[] = {
      {"/index.html",
       std::string_view(vemo_embedded_index_html,
                        std::size_t(vemo_embedded_index_html_end - vemo_embedded_index_html))},
  };
  return PageAssets(table);
}

IconImage embedded_window_icon() {
  return IconImage{.rgba = std::span(vemo_embedded_window_icon, vemo_embedded_window_icon_end),
                   .width = kIconEdge,
                   .height = kIconEdge};
}

}  // namespace vemo::config
