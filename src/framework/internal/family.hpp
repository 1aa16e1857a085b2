#pragma once
// A command family as a table from command name to body. A body reads its arguments and gives
// the answer; an error text rejects the call with that text.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/command.hpp"
#include "framework/plugin.hpp"

namespace vemo::fw::detail {

using CommandBody = std::function<Result<nlohmann::json>(Invocation&)>;

class Family : public Plugin {
 public:
  Family(std::string name, std::map<std::string, CommandBody, std::less<>> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}

  std::string name() const override { return name_; }

  bool handle(Invocation& call) override {
    auto it = commands_.find(call.command);
    if (it == commands_.end()) return false;
    auto answer = it->second(call);
    std::move(call.responder).answer(std::move(answer));
    return true;
  }

 private:
  std::string name_;
  std::map<std::string, CommandBody, std::less<>> commands_;
};

// Reads an argument inside a body: `VEMO_ARG(std::string, path);` declares `path` or returns the
// argument error.
#define VEMO_ARG(type, name)                                  \
  auto name##_read = ::vemo::fw::read_arg<type>(call, #name); \
  if (!name##_read) return ::vemo::fail(name##_read.error()); \
  type name = std::move(*name##_read)

}  // namespace vemo::fw::detail
