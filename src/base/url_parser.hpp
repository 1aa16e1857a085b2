#pragma once
// The URL parser's state machine, shared by Url::parse and the writers of single URL parts.
// Internal to vemo_base.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace vemo {

class UrlParser {
 public:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kHostname,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // Without a state override: parses a whole address into `url`, which must be blank, trimming
  // C0 controls and spaces at both ends. With one: starts in that state on `url` as it stands
  // and stops after that part, the way the setters of a URL object do.
  static Result<void> run(std::string_view input, const Url* base, Url& url,
                          std::optional<State> state_override);

  // A URL with nothing set but its scheme and, when asked, an empty opaque path.
  static Url blank(std::string_view scheme, bool opaque_path);

 private:
  class Machine;
};

// Default port of a special scheme; none for file and for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

inline constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view scheme);

}  // namespace vemo
