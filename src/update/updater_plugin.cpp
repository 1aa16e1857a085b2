/*
 * Registers a plug-in that answers to the name "updater" and overrides nothing else.
 */
#include "update/updater_plugin.hpp"

namespace vemo::update {

namespace {

class UpdaterPlugin final : public fw::Plugin {
 public:
  std::string name() const override { return "updater"; }
};

}  // namespace

std::shared_ptr<fw::Plugin> updater_plugin() {
  return std::make_shared<UpdaterPlugin>();
}

}  // namespace vemo::update
