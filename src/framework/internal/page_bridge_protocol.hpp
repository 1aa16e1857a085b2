#pragma once
// What the application and its module in the web process (webprocess/page_bridge_module.cpp)
// say to each other. The module gets the invoke key and the size limit when the web process
// starts; the page never sees the key.
//
// A call: the message kCallMessage, its parameter the bytes "<key>\n<origin>\n<the page's
// text>". Its reply: kAnswerMessage with [id, ok, value] as JSON text, or kRefusedMessage with
// the text of a refusal, both as bytes.

#include <glib.h>

#include <string>
#include <utility>

namespace vemo::fw::detail {

inline constexpr const char* kCallMessage = "vemo-call";
inline constexpr const char* kAnswerMessage = "vemo-answer";
inline constexpr const char* kRefusedMessage = "vemo-refused";

// The global the module gives the top frame's page world, for the page bridge to take away.
inline constexpr const char* kPostFunction = "__vemoPost";

// The module's start-up data: (invoke key, largest call in bytes).
inline constexpr const char* kModuleDataType = "(st)";

// A message's bytes, freed by GLib with the string that holds them: no copy on the way out.
inline GVariant* bytes_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

}  // namespace vemo::fw::detail
