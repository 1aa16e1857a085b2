#include "framework/menu.hpp"

#include <algorithm>
#include <cctype>

namespace vemo::fw {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint8_t> modifier(std::string_view token) {
  const std::string t = lower(token);
  if (t == "cmdorctrl" || t == "commandorcontrol" || t == "ctrl" || t == "control" || t == "cmd" ||
      t == "command")
    return Accelerator::kPrimary;
  if (t == "shift") return Accelerator::kShift;
  if (t == "alt" || t == "option") return Accelerator::kAlt;
  if (t == "super" || t == "meta") return Accelerator::kSuper;
  return std::nullopt;
}

// One printable character, or a named key.
std::optional<std::string> key_name(std::string_view token) {
  if (token.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isgraph(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    return std::nullopt;
  }
  const std::string t = lower(token);
  static constexpr std::string_view kNamed[] = {
      "escape", "enter",  "return",   "tab", "space", "backspace", "delete", "insert", "home",
      "end",    "pageup", "pagedown", "up",  "down",  "left",      "right",  "plus"};
  for (std::string_view named : kNamed)
    if (t == named) return t;
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f' &&
      std::all_of(t.begin() + 1, t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int n = std::stoi(t.substr(1));
    if (n >= 1 && n <= 24) return "F" + t.substr(1);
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
