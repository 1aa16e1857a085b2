/*
 * Parses, prints and orders semantic versions. parse cuts off build metadata at the first "+",
 * then the pre-release at the first "-" of what remains, checks both dot lists with
 * check_identifiers, and then requires exactly three numeric parts. operator<=> compares the three
 * numbers, then the pre-release lists, then the build metadata. compare_lists and
 * compare_identifier do the work for each identifier.
 */
#include "config/semver.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace vemo::config {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(c); });
}

bool is_identifier_char(char c) {
  return is_ascii_alphanumeric(c) || c == '-';
}

// The result always has at least one part: "" gives {""} and "a..b" gives {"a", "", "b"}. That way
// check_identifiers can catch empty identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// "42" gives 42. "042" fails for its leading zero, and "" or "4a" fail as not digits.
Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (!is_digits(s)) return fail(subst("invalid {} version number \"{}\"", what, s));
  if (s.size() > 1 && s[0] == '0') return fail(subst("leading zero in {} version number", what));
  std::uint64_t n = 0;
  for (const char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so n * 10 + digit never exceeds UINT64_MAX. For
    // example, "18446744073709551615" parses, but "18446744073709551616" fails on its last digit.
    if (n > (UINT64_MAX - digit) / 10) return fail(subst("{} version number is too large", what));
    n = n * 10 + digit;
  }
  return n;
}

Result<void> check_identifiers(std::string_view list, bool numeric_leading_zero_allowed,
                               const char* what) {
  for (const auto id : split_dots(list)) {
    if (id.empty()) return fail(subst("empty identifier in {}", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return fail(subst("invalid character in {} identifier \"{}\"", what, id));
    // This applies to pre-release identifiers only. "01" is refused, while "0" and the
    // alphanumeric "0a" pass.
    if (!numeric_leading_zero_allowed && is_digits(id) && id.size() > 1 && id[0] == '0')
      return fail(subst("leading zero in numeric {} identifier \"{}\"", what, id));
  }
  return {};
}

// For example, "2" < "10" by length after stripping, and "9" < "alpha" because digits sort first.
// "01" and "1" tie on value, so the text decides and "01" < "1".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Digit strings of any length: strip leading zeros (allowed in build metadata), then a
    // longer number is larger; equal values fall back to the text so the order stays total.
    const auto strip = [](std::string_view s) {
      const auto nz = s.find_first_not_of('0');
      // An all-zero string strips to empty, so "0" and "000" both have a value of length 0.
      return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
    };
    const auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.compare(b) <=> 0;
  }
  // Numeric identifiers sort below alphanumeric ones.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifiers are compared pairwise, and a shared prefix is a tie that the longer list wins, so
// "alpha" < "alpha.1".
std::strong_ordering compare_lists(std::string_view a, std::string_view b) {
  const auto la = split_dots(a), lb = split_dots(b);
  for (std::size_t i = 0; i < la.size() && i < lb.size(); ++i) {
    if (const auto c = compare_identifier(la[i], lb[i]); c != 0) return c;
  }
  return la.size() <=> lb.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Metadata is cut first, so a "-" inside it stays metadata: "1.0.0+a-b" has no pre-release. A
  // pre-release may hold "-" itself: "1.0.0-rc-1" gives "rc-1".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build_metadata = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (auto ok = check_identifiers(v.build_metadata, true, "build metadata"); !ok)
      return fail(ok.error());
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(v.pre_release, false, "pre-release"); !ok)
      return fail(ok.error());
  }
  const auto numbers = split_dots(rest);
  if (numbers.size() != 3) return fail(subst("expected major.minor.patch, found \"{}\"", rest));
  auto major = parse_number(numbers[0], "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(numbers[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(numbers[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = subst("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

// For example, 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 < 1.0.0+build.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0)
    return c;
  const bool ap = !a.pre_release.empty(), bp = !b.pre_release.empty();
  // A version with a pre-release sorts below the same numbers without one.
  if (ap != bp) return ap ? std::strong_ordering::less : std::strong_ordering::greater;
  if (ap) {
    if (const auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  }
  const bool ab = !a.build_metadata.empty(), bb = !b.build_metadata.empty();
  if (ab != bb) return ab ? std::strong_ordering::greater : std::strong_ordering::less;
  if (ab) return compare_lists(a.build_metadata, b.build_metadata);
  return std::strong_ordering::equal;
}

}  // namespace vemo::config
