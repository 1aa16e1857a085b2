#include "main/launch_sequence.hpp"

namespace vemo::shell {

void launch_sequence(fw::AppHandle app, fw::Window window, PageOriginLock origin_lock) {
  // The reading server is not started yet: the window keeps its opening splash.
  (void)app;
  (void)window;
  (void)origin_lock;
}

}  // namespace vemo::shell
