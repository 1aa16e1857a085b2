#pragma once
// Text helpers shared by every subsystem.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

namespace vemo {

namespace detail {
inline std::string as_text(std::string_view s) {
  return std::string(s);
}
inline std::string as_text(const std::string& s) {
  return s;
}
inline std::string as_text(const char* s) {
  return s;
}
inline std::string as_text(const std::filesystem::path& p) {
  return p.string();
}
inline std::string as_text(char c) {
  return std::string(1, c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::string as_text(T n) {
  return std::to_string(n);
}
std::string subst_texts(std::string_view tmpl, const std::string* args, std::size_t count);
}  // namespace detail

// Replaces each "{}" of the template, in turn, with the next argument's text, so message
// templates can be written exactly as they read: subst("could not create {}: {}", dir, err).
// Placeholders without an argument stay as they are; extra arguments are ignored.
template <class... Args>
std::string subst(std::string_view tmpl, const Args&... args) {
  const std::string texts[] = {std::string(), detail::as_text(args)...};
  return detail::subst_texts(tmpl, texts + 1, sizeof...(Args));
}

// The system's message for an errno value, e.g. "No such file or directory".
std::string error_text(int errnum);

// Lower-case hexadecimal digits of the bytes, two for each byte.
std::string hex_lower(std::string_view bytes);

// The text as a log line may show it: control characters (below 0x20, and 0x7f) as \xNN, so
// that outside text cannot start a line of its own.
std::string loggable_text(std::string_view text);

}  // namespace vemo
