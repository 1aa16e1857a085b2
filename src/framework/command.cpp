/*
 * Implements the responder, which answers a call through a shared reply sink. take_sink empties
 * the field on each answer, so a second answer panics. Destruction, or move assignment over a
 * responder that still owes its answer, rejects that call instead of losing it.
 */
#include "framework/command.hpp"

#include "base/panic.hpp"
#include "framework/internal/reply_sink.hpp"

namespace vemo::fw {

Responder::Responder(std::shared_ptr<detail::ReplySink> sink, std::string command)
    : sink_(std::move(sink)), command_(std::move(command)) {}

// A moved-from shared pointer is empty, so the source responder never answers afterward.
Responder::Responder(Responder&& other) noexcept
    : sink_(std::move(other.sink_)), command_(std::move(other.command_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call this responder still owes is rejected before it is overwritten; otherwise that page
    // call would never settle.
    if (sink_) send(false, subst("command {} ended without an answer", command_));
    sink_ = std::move(other.sink_);
    command_ = std::move(other.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) send(false, subst("command {} ended without an answer", command_));
}

void Responder::resolve(nlohmann::json value) && {
  send(true, std::move(value));
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) && {
  take_sink()->deliver_ordered(true, value);
}

void Responder::reject(nlohmann::json error) && {
  send(false, std::move(error));
}

void Responder::answer(Result<nlohmann::json> result) && {
  if (result) {
    send(true, std::move(*result));
  } else {
    send(false, nlohmann::json(std::move(result.error())));
  }
}

// The sink is taken out before delivery, so operator bool turns false and the destructor stays
// silent from then on.
std::shared_ptr<detail::ReplySink> Responder::take_sink() {
  auto sink = std::move(sink_);
  sink_ = nullptr;
  // An empty sink here means the responder was already consumed: a second answer is a program
  // error.
  if (!sink) panic(subst("command {} was answered twice", command_));
  return sink;
}

// Every answer except resolve_ordered goes through here, so the single-answer rule holds for each.
void Responder::send(bool ok, nlohmann::json value) {
  take_sink()->deliver(ok, std::move(value));
}

}  // namespace vemo::fw
