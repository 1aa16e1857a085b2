#include "base/url_host.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/panic.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode.hpp"

namespace vemo {

namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

// What the IPv6 cursor returns past the end; bytes are read as 0 to 255, so it never equals one.
constexpr int kEof = -1;

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Domains forbid more than opaque hosts do: every C0 control, '%' and DEL as well.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always yields at least one part, empty ones included: "a..b." gives "a", "", "b", "", and an
// empty input gives one empty part.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    input.remove_prefix(dot + 1);
  }
}

// --- IPv6 ---

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof;
  };
  const auto remaining_starts_with = [&](char ch) {
    return pointer + 1 < input.size() && input[pointer + 1] == ch;
  };

  // A leading ':' must begin "::"; piece_index and compress both become 1, and piece 0 stays zero.
  if (c() == ':') {
    if (!remaining_starts_with(':')) return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c() != kEof) {
    if (piece_index == 8) return std::nullopt;
    // A ':' met here is the second of a "::", because the single ':' after a piece was consumed
    // below; a second "::" fails.
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece: after a fifth digit the next character is neither '.',
    // ':' nor the end, so the address fails.
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_digit_value(c());
      ++pointer;
      ++length;
    }
    // A '.' after digits starts an embedded dotted IPv4 tail; the pointer is moved back to reread
    // those digits as decimal, and the tail needs two free pieces, so piece_index above 6 fails.
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c())) return std::nullopt;
        while (is_ascii_digit(c())) {
          const auto number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The dotted tail must end the address; `value` was already reread as IPv4, so the store
      // below is skipped.
      break;
    } else if (c() == ':') {
      ++pointer;
      // A single ':' must be followed by another piece, so a trailing ':' fails.
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces read after "::" are moved to the end, leaving zeros in the gap. "1::2" stores 1 at
  // index 0, sets compress to 2 and stores 2 at index 2; one swap moves it to index 7, giving
  // 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written.
    return std::nullopt;
  }
  return address;
}

// The first piece of the longest run of two or more zero pieces, if there is one.
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) {
  // longest_size starts at 1, so a lone zero piece is never compressed; only a strictly longer run
  // replaces the one found, so among equal runs the first wins.
  std::optional<std::size_t> longest_index;
  std::size_t longest_size = 1;
  std::optional<std::size_t> found_index;
  std::size_t found_size = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index.reset();
      found_size = 0;
    } else {
      if (!found_index) found_index = i;
      ++found_size;
    }
  }
  // A run that reaches the last piece is not closed inside the loop, so it is compared here.
  if (found_size > longest_size) return found_index;
  return longest_index;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string output;
  const auto compress = compressed_piece_index(address);
  bool ignore0 = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Zero pieces of the compressed run are skipped up to the first nonzero one: 1:0:0:0:0:0:0:2
    // writes "1:", then ":", then "2", giving "1::2".
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 both colons come from here, since no earlier piece wrote a trailing ':'.
      output += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    // Digits are taken from the low end and prepended, with no leading zeros; a zero piece gives
    // "0".
    for (unsigned v = address[i];; v >>= 4) {
      hex.insert(hex.begin(), digits[v & 0xF]);
      if (v < 0x10) break;
    }
    output += hex;
    if (i != 7) output += ':';
  }
  return output;
}

// --- IPv4 ---

struct Ipv4Number {
  std::uint64_t value;  // saturates far above any valid address part
  bool validation_error;
};

// Reads one dotted part as decimal, as octal after a leading '0', or as hex after "0x" or "0X"; a
// prefix sets validation_error. A digit outside the radix makes it fail, so "09" has no value.
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  bool validation_error = false;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" reads as 0.
  if (input.empty()) return Ipv4Number{0, true};
  // The running value is capped at 2^40 so long inputs cannot overflow, while anything capped
  // stays far above the limits parse_ipv4 checks.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t output = 0;
  for (const char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_digit_value(c);
    } else if (c >= '0' && c < '0' + static_cast<int>(std::min(radix, 10u))) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    output = std::min(kCap, output * radix + digit);
  }
  return Ipv4Number{output, validation_error};
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  // One trailing dot is ignored: "1.2.3.4." looks at "4". An empty input has no last part to test
  // and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A part of decimal digits counts even when parse_ipv4_number rejects it, such as "08", so such
  // a host fails as an IPv4 address instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // Only one trailing empty part is dropped; an empty part left anywhere else fails in
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->value);
  }
  // Every part but the last must fit one byte; the last fills the remaining bytes. With two parts
  // it must be below 2^24, so "1.65535" gives 1.0.255.255.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t counter = 0; counter + 1 < numbers.size(); ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string output;
  for (int i = 1; i <= 4; ++i) {
    // Bytes are taken from the low end and prepended, so the first one printed is the highest.
    output.insert(0, std::to_string(address % 256));
    if (i != 4) output.insert(output.begin(), '.');
    address /= 256;
  }
  return output;
}

// --- domains ---

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

std::string lower_cased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

// An ASCII domain none of whose labels is punycode maps to itself lower-cased.
bool maps_by_lower_casing(std::string_view domain) {
  // ASCII domains with no "xn--" label skip ICU and are only lower-cased: "Example.COM" gives
  // "example.com".
  if (!std::all_of(domain.begin(), domain.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return false;
  const auto labels = split_on_dots(domain);
  return std::none_of(labels.begin(), labels.end(), starts_with_ace_prefix);
}

// Non-transitional processing with the bidi and joiner checks; the hyphen and DNS length
// checks stay off, so their errors do not count.
const UIDNA& uts46() {
  // Opened once, on first use, and shared by every call; the unique_ptr closes it at exit.
  static const auto idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status))
      panic(std::string("UTS #46 processing unavailable: ") + u_errorName(status));
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(opened, &uidna_close);
  }();
  return *idna;
}

// These errors are masked out of the failure test in uts46_to_ascii, so an empty label or an
// overlong name alone does not fail.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The mapping table of the ICU this is built with may predate the change that maps U+1E9E (capital
// sharp s) to U+00DF instead of "ss"; the non-transitional rules then keep the U+00DF.
std::string with_small_sharp_s(std::string_view domain) {
  static constexpr std::string_view kCapital = "\u1E9E", kSmall = "\u00DF";
  std::string out(domain);
  // The search resumes where the replacement starts; the replacement's bytes cannot begin another
  // capital sharp s.
  for (auto at = out.find(kCapital); at != std::string::npos; at = out.find(kCapital, at))
    out.replace(at, kCapital.size(), kSmall);
  return out;
}

Result<std::string> uts46_to_ascii(std::string_view input) {
  // Keeps the sizes, the output buffer's included, within the int32 lengths ICU takes.
  if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
    return fail("invalid domain name");
  const std::string domain = with_small_sharp_s(input);
  // The first attempt leaves 64 bytes beyond the input; on U_BUFFER_OVERFLOW_ERROR ICU returns the
  // length it needs, and the second attempt is sized to it. A second overflow fails.
  std::string output(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        &uts46(), domain.data(), static_cast<std::int32_t>(domain.size()), output.data(),
        static_cast<std::int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
      return fail("invalid domain name");
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
  return fail("invalid domain name");
}

Result<std::string> labels_to_ascii(std::string_view domain) {
  auto result = maps_by_lower_casing(domain) ? Result<std::string>(lower_cased(domain))
                                             : uts46_to_ascii(domain);
  if (!result) return result;
  // The check runs on the mapped result, so a character that maps to a forbidden one is caught as
  // well.
  for (const char c : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail("invalid domain character");
  }
  return result;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  auto result = labels_to_ascii(domain);
  // Only a whole host must not be empty; parse_url_host_piece does not check this.
  if (result && result->empty()) return fail("empty host");
  return result;
}

// The domain as UTF-8 text; bytes that do not decode make it fail.
Result<std::string> decoded_domain(std::string_view input) {
  // Percent-decoding comes first, so "%41" reads as 'A'; decoded bytes that are not UTF-8 make the
  // host fail.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return fail("invalid domain name");
  return domain;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return fail("invalid host character");
  }
  // Opaque hosts are neither mapped nor lower-cased; only bytes in the C0 control set are
  // percent-encoded.
  return percent_encode(input, PercentEncodeSet::kC0Control);
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return "[" + serialize_ipv6(*address) + "]";
  }
  // Brackets are checked first, so an IPv6 address is read the same way for opaque and non-opaque
  // hosts.
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return fail("empty host");
  const auto domain = decoded_domain(input);
  if (!domain) return fail(domain.error());
  auto ascii_domain = domain_to_ascii(*domain);
  if (!ascii_domain) return ascii_domain;
  if (ends_in_a_number(*ascii_domain)) {
    const auto ipv4 = parse_ipv4(*ascii_domain);
    if (!ipv4) return fail("invalid IPv4 address");
    return serialize_ipv4(*ipv4);
  }
  return ascii_domain;
}

Result<std::string> parse_url_host_piece(std::string_view input, bool opaque) {
  if (opaque) return parse_opaque_host(input);
  const auto domain = decoded_domain(input);
  if (!domain) return fail(domain.error());
  return labels_to_ascii(*domain);
}

// Takes a host in serialised form; an IPv4 host counts when its first byte is 127, an IPv6 one
// only when it is ::1.
bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_ascii_case(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  const std::string text(host);
  // s_addr is in network order; ntohl puts the first byte on top, so shifting right by 24 yields
  // it.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace vemo
