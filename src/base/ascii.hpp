#pragma once
// ASCII classes and case for any character type: bytes, code points, or a reader's int that may
// hold an end-of-input value outside every class.

#include <string_view>

namespace vemo {

template <class C>
constexpr bool is_ascii_digit(C c) {
  return c >= '0' && c <= '9';
}

template <class C>
constexpr bool is_ascii_alpha(C c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class C>
constexpr bool is_ascii_alphanumeric(C c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}

template <class C>
constexpr bool is_ascii_hex_digit(C c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of an ASCII hexadecimal digit; anything else gives a meaningless number.
template <class C>
constexpr unsigned hex_digit_value(C c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

template <class C>
constexpr C ascii_lower(C c) {
  return c >= 'A' && c <= 'Z' ? static_cast<C>(c - 'A' + 'a') : c;
}

template <class C>
constexpr C ascii_upper(C c) {
  return c >= 'a' && c <= 'z' ? static_cast<C>(c - 'a' + 'A') : c;
}

namespace detail {
template <class C>
constexpr bool equals_ignoring_ascii_case(std::basic_string_view<C> a,
                                          std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
}  // namespace detail

constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return detail::equals_ignoring_ascii_case(a, b);
}
constexpr bool equals_ignoring_ascii_case(std::u32string_view a, std::u32string_view b) {
  return detail::equals_ignoring_ascii_case(a, b);
}

}  // namespace vemo
