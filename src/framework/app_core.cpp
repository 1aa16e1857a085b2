/*
 * Holds the application's shared core: configuration, assets, access rules, plug-ins (core
 * families first), open windows by label and a queue of jobs for the main thread. Other threads
 * queue jobs through post, which wakes the backend, and run_posted_jobs drains them on the main
 * thread until close_main_queue shuts the queue at exit. Run events pass through deliver to each
 * plug-in, then the run handler; start delivers Ready after setup, and finish sends Exit once
 * before end_process ends or re-executes the process.
 */
#include "framework/internal/app_core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

#include "base/open_files_limit.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/read_file.hpp"
#include "base/text.hpp"
#include "framework/asset_protocol.hpp"
#include "framework/internal/core_families.hpp"
#include "framework/window.hpp"

namespace vemo::fw::detail {

namespace {

// A default id matches no thread, so until mark_main_thread runs, on_main_thread is false
// everywhere and run_on_main_thread always queues.
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}

std::string make_invoke_key() {
  if (auto bytes = read_random_bytes(16)) return hex_lower(*bytes);
  // Without the system's source the key still has to differ between launches.
  std::random_device device;
  std::string bytes;
  for (int i = 0; i < 16; ++i)
    bytes.push_back(static_cast<char>(device() & 0xff));
  return hex_lower(bytes);
}

// Panics rather than returning an error when the context has no assets or the asset scheme gives
// no origin; builder plug-ins follow the core families in registration order.
AppCore::AppCore(config::Context context, std::vector<std::shared_ptr<Plugin>> plugins, Hooks hooks,
                 std::string invoke_key)
    : configuration_(std::move(context.configuration)),
      package_(std::move(context.package_details)),
      icon_(context.window_icon),
      assets_(std::move(context.assets)),
      rules_(std::move(context.access_rules)),
      invoke_key_(std::move(invoke_key)),
      hooks_(std::move(hooks)),
      process_end_([](std::optional<std::int32_t> code) { end_process(code); }) {
  if (!assets_) panic("the context carries no assets");
  local_pages_.asset = config::LocalPages::asset_origin(kAssetScheme);
  if (!local_pages_.asset) panic("the asset scheme gives no URL");
  plugins_ = core_families();
  for (auto& plugin : plugins)
    plugins_.push_back(std::move(plugin));
}

AppCore::~AppCore() = default;

void AppCore::set_backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
}

Result<std::vector<const config::CommandGrant*>> AppCore::admit(
    const config::CommandRequest& request) {
  // The rules are never written after start, so the grants handed back stay valid past the lock.
  std::lock_guard lock(rules_mutex_);
  return config::admit_command(rules_.grant_table, request, local_pages_);
}

std::shared_ptr<Plugin> AppCore::find_plugin(std::string_view name) const {
  for (const auto& plugin : plugins_)
    if (plugin->name() == name) return plugin;
  return nullptr;
}

std::vector<std::string> AppCore::plugin_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& plugin : plugins_)
    for (auto& script : plugin->init_scripts())
      scripts.push_back(std::move(script));
  return scripts;
}

bool AppCore::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    // Once closed at exit the job is not kept; false tells the caller it will never run.
    if (jobs_closed_) return false;
    jobs_.push_back(std::move(job));
  }
  // Woken outside the lock. Before set_backend nothing is woken, so the job waits until
  // run_posted_jobs next drains the queue.
  if (backend_) backend_->wake_main_thread();
  return true;
}

bool AppCore::run_on_main_thread(std::function<void()> job) {
  // On the main thread the job runs at once, ahead of any jobs still queued, and true is returned.
  if (AppHandle::on_main_thread()) {
    job();
    return true;
  }
  return post(std::move(job));
}

void AppCore::eval_in_page(std::weak_ptr<WindowCore> window, std::uint64_t page_generation,
                           std::string script) {
  // Checked where the script runs: the page may go while the job waits. A page gone with the
  // loop needs nothing.
  (void)run_on_main_thread(
      [window = std::move(window), page_generation, script = std::move(script)] {
        auto w = window.lock();
        if (w && !w->closed() && w->page_generation() == page_generation) (void)w->eval(script);
      });
}

void AppCore::run_posted_jobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(jobs_mutex_);
      // The lock is held only to take one job, so a running job may post more, which this same
      // loop runs before returning.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void AppCore::close_main_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_closed_ = true;
    dropped.swap(jobs_);
  }
  // Dropping the jobs here, outside the lock, tells whoever waits on one that it will not run.
}

Result<void> AppCore::add_window(std::shared_ptr<WindowCore> window) {
  std::lock_guard lock(windows_mutex_);
  // try_emplace keeps the window already under the label; a second one with that label fails and
  // is not stored.
  auto [it, inserted] = windows_.try_emplace(window->label(), window);
  if (!inserted) return fail(subst("a window labelled {} is already open", window->label()));
  return {};
}

bool AppCore::remove_window(const WindowCore* window) {
  // Declared before the lock so it is destroyed after it: when this held the last reference, the
  // window goes outside windows_mutex_.
  std::shared_ptr<WindowCore> gone;
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window->label());
  // Matched by object, not only label, so a newer window opened under the same label is left
  // alone.
  if (it == windows_.end() || it->second.get() != window) return false;
  gone = std::move(it->second);
  windows_.erase(it);
  return true;
}

std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowCore>> AppCore::all_windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowCore>> all;
  for (const auto& [label, window] : windows_)
    all.push_back(window);
  return all;
}

void AppCore::deliver(RunEvent& event) {
  const AppHandle app = handle();
  for (const auto& plugin : plugins_)
    plugin->on_run_event(app, event);
  // Plug-ins see the event first, in order, then the run handler; all share one event object, so
  // what one sets, such as preventing exit, later ones and the caller see.
  if (run_handler_) run_handler_(app, event);
}

Result<void> AppCore::start() {
  const AppHandle app = handle();
  for (const auto& plugin : plugins_) {
    // The first failing setup stops start: later plug-ins and the setup hook do not run and no
    // Ready is delivered.
    if (auto done = plugin->setup(app); !done) return done;
  }
  if (hooks_.setup) {
    if (auto done = hooks_.setup(app); !done) return done;
  }
  RunEvent event = Ready{};
  deliver(event);
  return {};
}

void AppCore::opened(std::vector<std::string> urls) {
  RunEvent event = Opened{std::move(urls)};
  deliver(event);
}

void AppCore::menu_clicked(const std::string& id) {
  if (hooks_.menu_listener) hooks_.menu_listener(handle(), MenuEvent{id});
}

void AppCore::request_exit(std::optional<std::int32_t> code) {
  if (exiting_.load()) return;
  RunEvent event{std::in_place_type<ExitRequested>, code};
  deliver(event);
  if (!std::get<ExitRequested>(event).exit_prevented()) finish(code);
}

void AppCore::window_closing(const std::shared_ptr<WindowCore>& window) {
  if (find_window(window->label()) != window) return;
  const Window handle(window);
  for (const auto& plugin : plugins_)
    plugin->on_window_closing(handle);
}

void AppCore::window_closed(const WindowCore* window) {
  if (!remove_window(window)) return;
  events_.forget_pages(window->label());
  // Closing the last window asks for exit without a code; a handler may still prevent it.
  if (!exiting_.load() && all_windows().empty()) request_exit(std::nullopt);
}

void AppCore::finish(std::optional<std::int32_t> code) {
  if (exiting_.exchange(true)) return;
  // Closed before Exit is delivered, so jobs posted from Exit handlers never run.
  close_main_queue();
  RunEvent event = Exit{code};
  deliver(event);
  process_end_(code);
}

std::vector<std::string> process_arguments() {
  // The kernel bounds the argument space; no limit of our own.
  const std::string all =
      read_whole_file("/proc/self/cmdline", std::numeric_limits<std::size_t>::max()).value_or("");
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Each argument ends in a NUL, so this only keeps an unterminated last one. Traced:
  // "prog\0\0-x\0" gives "prog", "" and "-x".
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

namespace {

// The new program must not inherit the toolkit's sockets and pipes.
void close_on_exec_everything() {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(entry.path().filename().string()));
    } catch (...) {
    }
  }
  for (int fd : fds)
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string read_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}

// Taken while the program loads, before an update can swap the bundle that holds it.
[[maybe_unused]] const std::string& g_recorded_executable = executable_path();

}  // namespace

const std::string& executable_path() {
  static const std::string path = read_executable_path();
  return path;
}

void end_process(std::optional<std::int32_t> code) {
  // _exit and execv skip the C++ and C stream flushing, so it is done here first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (code == kRestartExitCode) {
    // The program at its path, which an update may have replaced, and without the launch's
    // file arguments: items not yet collected come back through the application's own list.
    std::string program = executable_path();
    char* argv[] = {program.data(), nullptr};
    close_on_exec_everything();
    // The new process remembers the limit it starts with as the one its children get.
    const rlimit open_files = open_files_limit_for_children();
    ::setrlimit(RLIMIT_NOFILE, &open_files);
    ::execv(program.c_str(), argv);
    // execv returns only when it failed; the process then ends with 1.
    std::fprintf(stderr, "could not start the application again: %s\n", error_text(errno).c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  ::_exit(code.value_or(0));
}

}  // namespace vemo::fw::detail

namespace vemo::fw {

bool AppHandle::on_main_thread() {
  return detail::g_main_thread.load() == std::this_thread::get_id();
}

}  // namespace vemo::fw
