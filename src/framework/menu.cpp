/*
 * Turns accelerator texts such as "Shift+CmdOrCtrl+K" into modifier bits and one key, and builds
 * menu items that carry them. Names are matched without regard to ASCII case. parse_accelerator
 * splits the text at each "+" and reads every token but the last as a modifier and the last as the
 * key. Any unknown or repeated modifier, unknown key or missing key makes the whole text fail, and
 * menu_item then leaves the item without an accelerator.
 */
#include "framework/menu.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.hpp"

namespace vemo::fw {

namespace {

bool is_one_of(std::string_view token, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(
      names, [token](std::string_view name) { return equals_ignoring_ascii_case(token, name); });
}

// Several spellings give one bit: "cmd" and "ctrl" both give kPrimary, so "Cmd+Ctrl+A" fails as a
// repeated modifier.
std::optional<std::uint8_t> modifier(std::string_view token) {
  if (is_one_of(token, {"cmdorctrl", "commandorcontrol", "ctrl", "control", "cmd", "command"}))
    return Accelerator::kPrimary;
  if (is_one_of(token, {"shift"})) return Accelerator::kShift;
  if (is_one_of(token, {"alt", "option"})) return Accelerator::kAlt;
  if (is_one_of(token, {"super", "meta"})) return Accelerator::kSuper;
  return std::nullopt;
}

// One printable character, or a named key.
std::optional<std::string> key_name(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    // Printable ASCII other than space is taken; letters are lowered, so "O" and "o" give the same
    // key.
    if (c > ' ' && c < '\x7f') return std::string(1, ascii_lower(c));
    return std::nullopt;
  }
  static constexpr std::string_view kNamed[] = {
      "escape", "enter",  "return",   "tab", "space", "backspace", "delete", "insert", "home",
      "end",    "pageup", "pagedown", "up",  "down",  "left",      "right",  "plus"};
  for (std::string_view named : kNamed)
    if (equals_ignoring_ascii_case(token, named)) return std::string(named);
  // Function keys are "f" followed by one or two digits, from 1 to 24: "F0", "F25" and "F123" give
  // nothing.
  const std::string_view digits = token.substr(1);
  if (token.size() >= 2 && token.size() <= 3 && ascii_lower(token[0]) == 'f' &&
      std::ranges::all_of(digits, is_ascii_digit<char>)) {
    const int n = std::stoi(std::string(digits));
    if (n >= 1 && n <= 24) return "F" + std::string(digits);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::size_t start = 0;
  for (;;) {
    // A "+" right after a separator (or at the start) is the key itself: "CmdOrCtrl++".
    std::size_t plus = text.find('+', start == text.size() ? start : start + 1);
    const bool last = plus == std::string_view::npos;
    const std::string_view token = text.substr(start, last ? std::string_view::npos : plus - start);
    // Only an empty text reaches this with an empty token, because a trailing "+" is refused at
    // the end of each turn.
    if (token.empty()) return std::nullopt;
    if (last) {
      auto key = key_name(token);
      if (!key) return std::nullopt;
      accelerator.key = *key;
      return accelerator;
    }
    auto mod = modifier(token);
    if (!mod || (accelerator.modifiers & *mod)) return std::nullopt;
    accelerator.modifiers |= *mod;
    start = plus + 1;
    // A "+" at the very end after a modifier, as in "Ctrl+", leaves no key and fails.
    if (start >= text.size()) return std::nullopt;
  }
}

MenuItem menu_item(std::string id, std::string label, bool enabled,
                   std::optional<std::string_view> accelerator) {
  MenuItem item{std::move(id), std::move(label), enabled, std::nullopt};
  if (accelerator) item.accelerator = parse_accelerator(*accelerator);
  return item;
}

}  // namespace vemo::fw
