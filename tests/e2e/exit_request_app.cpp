// The shell exactly as vemo-one builds and runs it, with one way in for the end-to-end checks:
// a line "exit N" on standard input asks the application to exit with code N, as a plug-in or
// the framework would. Nothing in the product asks for an exit with a code of its own.

#include <charconv>
#include <iostream>
#include <string>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "main/app_main.hpp"
#include "main/run_events.hpp"

namespace {

using namespace vemo;

void read_requests(const fw::AppHandle& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    int code = 0;
    const char* end = line.data() + line.size();
    if (line.starts_with("exit ") && std::from_chars(line.data() + 5, end, code).ptr == end)
      app.exit(code);
  }
}

}  // namespace

int main() {
  run_or_exit_on_panic([] {
    auto app = shell::build_app();
    if (auto reader = spawn_thread([handle = app.handle()] { read_requests(handle); }); !reader)
      panic(reader.error());
    std::move(app).run(shell::on_run_event);
  });
}
