// A small program on the framework for the end-to-end checks. It reads a plan (a JSON file named
// by VEMO_E2E_PLAN), opens one window as the plan says, waits for the page to load, evaluates
// the plan's expressions one by one and prints each outcome as a JSON line on standard output:
//   {"type":"result","index":0,"ok":true,"value":...}
// Calls that reach the application's command handler are printed as {"type":"command",...}.
// An expression may also be {"wait_for_url": "..."}: wait until the window has that page loaded;
// or {"wait_for": "<expression>"}: evaluate it, on whatever page the window shows, until true.
// With "reader_origin" the window is the shell's own reader window, its navigation filter
// holding that origin.
// With "hold" the window stays open after the results until standard input closes. With
// "restart_marker" (a file path) the first launch restarts itself once the page has loaded;
// with "restart_gate" as well, it first prints {"type":"restart-ready"} and waits for a line on
// standard input. "print_key" prints the invoke key. The command handler answers update_state
// after "delay_ms" from another thread when the arguments ask for it.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/app_builder.hpp"
#include "framework/dialog.hpp"
#include "framework/events.hpp"
#include "framework/internal/app_core.hpp"
#include "framework/window.hpp"
#include "framework/window_state.hpp"
#include "main/page_origin_lock.hpp"
#include "main/reader_window.hpp"

namespace {

using nlohmann::json;
using namespace vemo;

std::mutex g_out;

void print_line(const json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

json read_plan() {
  const char* path = std::getenv("VEMO_E2E_PLAN");
  if (!path) {
    std::cerr << "VEMO_E2E_PLAN is not set\n";
    std::exit(2);
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json plan = json::parse(text, nullptr, false);
  if (!plan.is_object()) {
    std::cerr << "the plan is not a JSON object\n";
    std::exit(2);
  }
  return plan;
}

// Runs a function body in the page and waits for its JSON value.
Result<json> run_in_page(const fw::Window& window, const std::string& body,
                         std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  window.call_script(body, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return fail("timed out");
  auto text = future.get();
  if (!text) return fail(text.error());
  return json::parse(*text, nullptr, false);
}

// Wraps an expression so that a rejection comes back as a value, not as a script error.
std::string wrap(const std::string& expression) {
  return "try { return { ok: true, value: await (async () => (" + expression +
         "))() }; } catch (e) { return { ok: false, value: e instanceof Error ? String(e.message) "
         ": e }; }";
}

// Until the page the web view has committed to (or the one named) has finished loading.
bool wait_loaded(const fw::Window& window, const std::optional<std::string>& address) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const std::string url = window.url().value_or("");
    auto state =
        run_in_page(window, "return [document.readyState, location.href]", std::chrono::seconds(5));
    if (state && state->is_array() && (*state)[0] == "complete" && (*state)[1] == url &&
        (!address || url == *address))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Until the expression is true on the page the window shows (which may change meanwhile).
bool wait_true(const fw::Window& window, const std::string& expression) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    auto value = run_in_page(window, "return !!(" + expression + ")", std::chrono::seconds(5));
    if (value && *value == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void drive(const fw::AppHandle& app, const fw::Window& window, const json& plan) {
  wait_loaded(window, std::nullopt);
  print_line({{"type", "loaded"}, {"url", window.url().value_or("")}});
  if (plan.value("print_key", false))
    print_line({{"type", "key"}, {"key", app.core().invoke_key()}});
  // A restart on the first launch only: the marker file tells the launches apart.
  if (plan.contains("restart_marker")) {
    const std::string marker = plan["restart_marker"].get<std::string>();
    if (!std::filesystem::exists(marker)) {
      std::ofstream(marker) << "restarted";
      if (plan.value("restart_gate", false)) {
        print_line({{"type", "restart-ready"}});
        std::string go;
        std::getline(std::cin, go);
      }
      print_line({{"type", "restarting"}, {"pid", ::getpid()}});
      app.restart();
    }
    print_line({{"type", "restarted"}, {"pid", ::getpid()}});
  }
  const auto expressions = plan.value("expressions", json::array());
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (expressions[i].is_object() && expressions[i].contains("wait_for")) {
      const std::string expression = expressions[i]["wait_for"].get<std::string>();
      print_line({{"type", "result"},
                  {"index", i},
                  {"ok", wait_true(window, expression)},
                  {"value", expression}});
      continue;
    }
    if (expressions[i].is_object()) {
      const std::string address = expressions[i].value("wait_for_url", "");
      const bool loaded = wait_loaded(window, address);
      print_line({{"type", "result"}, {"index", i}, {"ok", loaded}, {"value", address}});
      continue;
    }
    auto outcome = run_in_page(window, wrap(expressions[i].get<std::string>()),
                               std::chrono::seconds(plan.value("timeout_s", 10)));
    json line = {{"type", "result"}, {"index", i}};
    if (!outcome) {
      line["ok"] = false;
      line["value"] = "harness: " + outcome.error();
    } else {
      line["ok"] = outcome->value("ok", false);
      line["value"] = outcome->contains("value") ? (*outcome)["value"] : json(nullptr);
    }
    print_line(line);
  }
  print_line({{"type", "done"}});
  if (plan.value("hold", false)) {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
  }
  app.exit(0);
}

}  // namespace

int main() {
  const json plan = read_plan();
  auto context = config::build_context(config::embedded_page_assets());
  context.window_icon = config::embedded_window_icon();

  fw::AppBuilder builder;
  if (plan.value("menu", false)) {
    // A small menu: own items come back as menu events, predefined ones act themselves.
    builder
        .menu([](const fw::AppHandle&) -> Result<fw::Menu> {
          return fw::Menu{{
              {"File",
               {fw::menu_item("ping", "Ping", true, "CmdOrCtrl+K"), fw::Separator{},
                fw::PredefinedItem{fw::Predefined::quit, std::nullopt, std::nullopt}}},
              {"Edit",
               {fw::PredefinedItem{fw::Predefined::select_all, std::nullopt, std::nullopt}}},
          }};
        })
        .on_menu_event([](const fw::AppHandle&, const fw::MenuEvent& event) {
          print_line({{"type", "menu"}, {"id", event.id}});
        });
  }
  auto built =
      builder.plugin(fw::dialog_plugin())
          .plugin(fw::window_state_plugin())
          .invoke_handler([](fw::Invocation& call) {
            // Only names of the grant table are served, so refusals can only come from the
            // dispatcher.
            if (call.command != "update_state" && call.command != "take_opened") return false;
            if (call.args.value("panic", false)) panic("a deliberate panic in a command handler");
            print_line({{"type", "command"},
                        {"name", call.command},
                        {"window", call.window.label()},
                        {"args", call.args}});
            if (const auto delay = call.args.value("delay_ms", 0); delay > 0) {
              auto responder = std::make_shared<fw::Responder>(std::move(call.responder));
              auto late = spawn_thread([delay, command = call.command, responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                std::move(*responder).resolve({{"served", command}});
                print_line({{"type", "late-answer"}, {"name", command}});
              });
              if (!late) panic(late.error());
              return true;
            }
            std::move(call.responder).resolve({{"served", call.command}});
            return true;
          })
          .setup([plan](const fw::AppHandle& app) -> Result<void> {
            if (plan.value("fail_setup", false)) return fail("a deliberate set-up failure");
            fw::listen(app, "e2e-app", [](const fw::Event& event) {
              print_line({{"type", "app-event"}, {"name", event.name}, {"payload", event.payload}});
            });
            if (plan.contains("reader_origin")) {
              shell::PageOriginLock origin_lock;
              origin_lock.store(plan["reader_origin"].get<std::string>());
              auto window = shell::create_reader_window(app, origin_lock);
              if (!window) return fail(window.error());
              auto started =
                  spawn_thread([app, window = *window, plan] { drive(app, window, plan); });
              if (!started) return fail(started.error());
              return {};
            }
            fw::WindowBuilder builder(plan.value("label", "reader"));
            builder.title(plan.value("title", "Vemo E2E"))
                .inner_size(plan.value("width", 640.0), plan.value("height", 480.0))
                .url(plan.value("url", "about:blank"));
            if (plan.contains("min_width"))
              builder.min_inner_size(plan["min_width"].get<double>(),
                                     plan["min_height"].get<double>());
            if (plan.contains("init_script"))
              builder.initialization_script(plan["init_script"].get<std::string>());
            if (plan.contains("allow_prefixes")) {
              const auto prefixes = plan["allow_prefixes"].get<std::vector<std::string>>();
              builder.on_navigation([prefixes](const std::string& url) {
                for (const auto& prefix : prefixes)
                  if (url.starts_with(prefix)) return true;
                print_line({{"type", "navigation-cancelled"}, {"url", url}});
                return false;
              });
            }
            auto window = std::move(builder).build(app);
            if (!window) return fail(window.error());
            auto started =
                spawn_thread([app, window = *window, plan] { drive(app, window, plan); });
            if (!started) return fail(started.error());
            return {};
          })
          .build(std::move(context));
  if (!built) {
    std::cerr << "could not build the application: " << built.error() << "\n";
    return 1;
  }
  std::move(*built).run([](const fw::AppHandle&, fw::RunEvent& event) {
    if (auto* opened = std::get_if<fw::Opened>(&event))
      print_line({{"type", "opened"}, {"urls", opened->urls}});
    if (auto* exit = std::get_if<fw::Exit>(&event))
      print_line({{"type", "exit"}, {"code", exit->code ? json(*exit->code) : json(nullptr)}});
  });
}
