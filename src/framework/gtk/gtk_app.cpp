#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "framework/app_builder.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/gtk_guard.hpp"
#include "framework/gtk/timing_marks.hpp"
#include "framework/internal/app_core.hpp"

namespace vemo::fw {

namespace {

// Whether a session bus can be reached without starting one: a second launch then hands its
// open request to the first. Without it every launch stands alone.
bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    if (std::string_view(address).starts_with("disabled:")) return false;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
      return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

struct RunState {
  std::shared_ptr<detail::AppCore> core;
  bool started = false;
};

void start_once(RunState& state) {
  if (state.started) return;
  state.started = true;
  if (auto done = state.core->start(); !done) panic(subst("Failed to setup app: {}", done.error()));
}

void on_startup(GApplication* application, gpointer) {
  // The loop outlives every window: only the exit path ends it.
  g_application_hold(application);
}

void on_activate(GApplication*, gpointer data) {
  detail::guarded([&] { start_once(*static_cast<RunState*>(data)); });
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
  detail::guarded([&] {
    auto& state = *static_cast<RunState*>(data);
    start_once(state);
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
      char* uri = g_file_get_uri(files[i]);
      if (uri) urls.emplace_back(uri);
      g_free(uri);
    }
    state.core->opened(std::move(urls));
  });
}

}  // namespace

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::menu(MenuBuilder builder) {
  menu_ = std::move(builder);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventListener listener) {
  menu_listener_ = std::move(listener);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Result<Application> AppBuilder::build(config::Context context) {
  detail::mark_main_thread();
  if (!context.assets) return fail("the context carries no assets");
  auto module_dir = detail::find_page_bridge_module();
  if (!module_dir) return fail(module_dir.error());
  if (!gtk_init_check(nullptr, nullptr)) return fail("could not open a display");
  detail::timing_mark("toolkit-ready");

  auto core = std::make_shared<detail::AppCore>(
      std::move(context), std::move(plugins_),
      detail::Hooks{std::move(menu_), std::move(menu_listener_), std::move(invoke_handler_),
                    std::move(setup_)},
      detail::make_invoke_key());
  // The framework's own families are in the list too: an application's plug-in may not take
  // one of their names.
  std::set<std::string> names;
  for (const auto& plugin : core->plugins())
    if (const std::string name = plugin->name(); !names.insert(name).second)
      return fail(subst("a plug-in named {} is registered twice", name));

  const std::string& id = core->config().bundle_identifier;
  int flags = G_APPLICATION_HANDLES_OPEN;
  if (!session_bus_available()) flags |= G_APPLICATION_NON_UNIQUE;
  GtkApplication* application = gtk_application_new(
      g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, GApplicationFlags(flags));
  core->set_backend(std::make_unique<detail::GtkBackend>(core, application, *module_dir));
  if (core->icon()) detail::set_default_icon_soon(core);

  AppHandle handle = core->handle();
  if (core->hooks().menu) {
    auto menu = core->hooks().menu(handle);
    if (!menu) return fail(menu.error());
    core->menu = std::move(*menu);
  }
  return Application(std::move(handle));
}

void Application::run(RunEventHandler on_run_event) && {
  auto core = handle_.core().shared_from_this();
  core->set_run_handler(std::move(on_run_event));
  auto& backend = dynamic_cast<detail::GtkBackend&>(core->backend());
  GApplication* application = G_APPLICATION(backend.application());

  auto* state = new RunState{core};  // lives as long as the process
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), state);
  g_signal_connect(application, "open", G_CALLBACK(on_open), state);

  std::vector<std::string> args = detail::process_arguments();
  if (args.empty()) args.emplace_back("vemo");
  // Every argument is an item opened with the application, also one that starts with "-": the
  // toolkit's own option parsing never sees them, so none of them can end the process.
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    const std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    panic(subst("the application could not register: {}", reason));
  }
  if (args.size() > 1) {
    std::vector<GFile*> files;
    for (std::size_t i = 1; i < args.size(); ++i)
      files.push_back(g_file_new_for_commandline_arg(args[i].c_str()));
    // In a later launch this hands the items to the first one.
    g_application_open(application, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* file : files)
      g_object_unref(file);
  }
  if (g_application_get_is_remote(application)) {
    if (args.size() == 1) g_application_activate(application);
    // The request travels over the session bus; it must leave before the process does.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    detail::end_process(0);
  }
  char* argv[] = {args[0].data(), nullptr};
  const int status = g_application_run(application, 1, argv);
  detail::end_process(status);
}

}  // namespace vemo::fw
