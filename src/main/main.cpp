#include "base/panic.hpp"
#include "main/app_main.hpp"

int main() {
  // A panic before the event loop takes over ends the process with status 101.
  vemo::run_or_exit_on_panic([] { vemo::shell::app_main(); });
}
