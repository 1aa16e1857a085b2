#include "main/built_in_values.hpp"

#include "base/ascii.hpp"
#include "main/reader_env.hpp"

namespace vemo::shell {

namespace {

constexpr std::string_view kPublicFlag = "1";

// The update host, the same as the release address's.
constexpr std::string_view kUpdateHost = "updates.vemo.one";

// The DSN's key is the error-report service's public client key: it only lets a client post
// events to this one project, so it ships in the program like the service's address.
constexpr std::string_view kReportDsn =
    "https://5d0c8f3a9b7e41c2a6f0e8d4b3c2a1f9@reports.vemo.one/4507113";

std::string built_in_default(std::string_view name) {
  if (name == "VEMO_COLLECTION_URL") {
    return "https://" + std::string(kUpdateHost) + "/catalogue-169/catalogue.json";
  }
  if (name == "VEMO_MODELS_URL") return "https://" + std::string(kUpdateHost) + "/models";
  if (name == "VEMO_SENTRY_DSN") return std::string(kReportDsn);
  return {};
}

}  // namespace

bool is_public_value(std::string_view value) {
  return value == "1" || equals_ignoring_ascii_case(value, "true");
}

bool is_public() {
  const std::string env = env_text("VEMO_PUBLIC").value_or(std::string());
  return is_public_value(kPublicFlag) || is_public_value(env);
}

std::optional<std::string> env_or_default(const std::string& name) {
  if (auto value = env_text(name.c_str())) return value;
  std::string fallback = built_in_default(name);
  if (fallback.empty()) return std::nullopt;
  return fallback;
}

}  // namespace vemo::shell
