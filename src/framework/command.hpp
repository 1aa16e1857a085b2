#pragma once
// A command a page invoked, admitted by the access rules, on its way to a handler. Every call
// is answered exactly once: a responder answers by being consumed, and one dropped unanswered
// answers with an error itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"

namespace vemo::fw {

namespace detail {
class ReplySink;
}

// The one way to answer a call; movable, answerable from any thread.
class Responder {
 public:
  Responder() = default;
  Responder(std::shared_ptr<detail::ReplySink> sink, std::string command);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Unanswered: rejects with "command {} ended without an answer".
  ~Responder();

  void resolve(nlohmann::json value) &&;
  // Resolves with the object's members in the order given rather than sorted.
  void resolve_ordered(const nlohmann::ordered_json& value) &&;
  void reject(nlohmann::json error) &&;
  // A value resolves; an error text rejects with that text as a JSON string.
  void answer(Result<nlohmann::json> result) &&;

  // Whether this responder still owes the answer.
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  void send(bool ok, nlohmann::json value);
  std::shared_ptr<detail::ReplySink> take_sink();
  std::shared_ptr<detail::ReplySink> sink_;
  std::string command_;
};

struct Invocation {
  std::string command;  // the command within its family; the whole key for the app's own
  nlohmann::json args;  // a JSON object (null when the page passed nothing)
  AppHandle app;
  Window window;  // the window of the page that invoked it
  Responder responder;
  // Which page of the window invoked it (see the window's page generation).
  std::uint64_t page_generation = 0;
};

// Handlers return false when they do not serve the command; they then leave the invocation as
// it was, and the dispatcher answers "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

// The argument reader. T: bool, std::int64_t, double, std::string, std::vector<std::string>,
// nlohmann::json, or std::optional of one of them (absent or null gives nullopt). A missing
// required argument or a value of another JSON type is refused with
// "invalid args `{key}` for command `{command}`: ...".
template <class T>
Result<T> read_arg(const Invocation& call, std::string_view key);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
bool has_type(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
  if constexpr (std::is_same_v<T, std::int64_t>) return v.is_number_integer();
  if constexpr (std::is_same_v<T, double>) return v.is_number();
  if constexpr (std::is_same_v<T, std::string>) return v.is_string();
  if constexpr (std::is_same_v<T, nlohmann::json>) return true;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string()) return false;
    return true;
  }
  return false;
}

template <class T>
const char* type_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
  if constexpr (std::is_same_v<T, double>) return "a number";
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "an array of strings";
  return "a value";
}

}  // namespace detail

template <class T>
Result<T> read_arg(const Invocation& call, std::string_view key) {
  const nlohmann::json* value = nullptr;
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) value = &*it;
  }
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::type;
    if (value == nullptr || value->is_null()) return T{};
    if (!detail::has_type<Inner>(*value))
      return fail(subst("invalid args `{}` for command `{}`: expected {}", key, call.command,
                        detail::type_name<Inner>()));
    return T{value->template get<Inner>()};
  } else {
    if (value == nullptr || (value->is_null() && !std::is_same_v<T, nlohmann::json>))
      return fail(subst("invalid args `{}` for command `{}`: missing required key {}", key,
                        call.command, key));
    if (!detail::has_type<T>(*value))
      return fail(subst("invalid args `{}` for command `{}`: expected {}", key, call.command,
                        detail::type_name<T>()));
    return value->template get<T>();
  }
}

}  // namespace vemo::fw
