// Prints the reader window's init script as the shell builds it, with the launch time it carries,
// so the end-to-end checks can run the very same text in a window of the test program:
//   {"script":"...","launched":"..."}

#include <iostream>

#include <nlohmann/json.hpp>

#include "main/init_script.hpp"
#include "main/start_time.hpp"

int main() {
  const auto launched = vemo::shell::StartTime::text();
  std::cout << nlohmann::json{{"script", vemo::shell::reader_init_script(launched)},
                              {"launched", launched}}
                   .dump()
            << "\n";
}
