#include "update/put_in_place.hpp"

namespace vemo::update {

// Nothing fills the pending slot until the update routine and the launch hand-over exist, so no
// pending update reaches this point yet; the self-update work replaces this file.
void put_in_place(const fw::AppHandle&, PendingUpdate) {}

}  // namespace vemo::update
